#pragma once
// Other work of the machine taking and releasing locks all the time beside a test (the lock-churn program): it holds
// more than a page of the kernel's lock table, and takes and lets go of more, until the test lets it end.
#include <filesystem>

#include "util/process.hpp"

namespace qm::test {

class LockChurn {
public:
    // Default sizes: about two pages of the table held, and the lines before a lock taken earlier shifting by dozens.
    static constexpr int Held = 150;
    static constexpr int Taken = 40;

    // Answers once the other program holds its locks, on files it makes in `folder` (made when missing). A lock taken
    // before is listed after all of them.
    explicit LockChurn(const std::filesystem::path& folder, int held = Held, int taken = Taken);
    ~LockChurn();
    LockChurn(const LockChurn&) = delete;
    LockChurn& operator=(const LockChurn&) = delete;

private:
    process::Child child_;
};

}  // namespace qm::test
