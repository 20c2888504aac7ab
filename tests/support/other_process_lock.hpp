#pragma once
// Another process holding a lock file (the flock program), as another launcher holds one while it works, until the
// test lets it go.
#include <filesystem>

#include "util/process.hpp"

namespace qm::test {

class OtherProcessLock {
public:
    enum Mode { Exclusive, Shared };

    // Answers once the other process holds `file` (made when missing): exclusive as a download holds it, or shared as
    // a language change's look holds it for a moment.
    explicit OtherProcessLock(const std::filesystem::path& file, Mode mode = Exclusive);
    ~OtherProcessLock();
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

    // Ends the other process, and with it its hold.
    void let_go();

private:
    process::Child child_;
};

}  // namespace qm::test
