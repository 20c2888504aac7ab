#pragma once
// Another process holding a lock file (the flock program), as another launcher holds one while it works, until the
// test lets it go.
#include <filesystem>

#include "util/process.hpp"

namespace qm::test {

class OtherProcessLock {
public:
    // Answers once the other process holds `file` (made when missing).
    explicit OtherProcessLock(const std::filesystem::path& file);
    ~OtherProcessLock();
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

    // Ends the other process, and with it its hold.
    void let_go();

private:
    process::Child child_;
};

}  // namespace qm::test
