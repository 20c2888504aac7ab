#pragma once
// Other work of the machine taking and releasing locks all the time beside a test (lock-churn programs): together they
// hold more than a page of the kernel's lock table, and take and let go of more, until the test lets them end.
#include <filesystem>
#include <vector>

#include "util/fd.hpp"
#include "util/process.hpp"

namespace qm::test {

class LockChurn {
public:
    // Several programs, each holding `held` locks and taking and letting go of `taken` more: programs that take turns
    // on one processor leave the table in more states between two pages of a read than one program does.
    static constexpr int Programs = 3;
    static constexpr int Held = 50;
    static constexpr int Taken = 40;

    // Answers once the programs hold their locks, on files they make in `folder` (made when missing). A lock taken
    // before is listed after all of theirs. One churn runs at a time on the machine: another test's, already running,
    // is waited for, so that a test meets the churn it counts on, never several at once.
    explicit LockChurn(const std::filesystem::path& folder);
    ~LockChurn();
    LockChurn(const LockChurn&) = delete;
    LockChurn& operator=(const LockChurn&) = delete;

private:
    UniqueFd turn_;
    std::vector<process::Child> children_;
};

}  // namespace qm::test
