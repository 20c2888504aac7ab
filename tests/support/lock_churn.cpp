#include "support/lock_churn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::test {

LockChurn::LockChurn(const std::filesystem::path& folder) {
    // The turn is a lock on the program's own file, which is there for as long as the tests are and which nothing
    // else locks.
    turn_.reset(::open(QM_LOCK_CHURN_PATH, O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(turn_) << QM_LOCK_CHURN_PATH << ": " << std::strerror(errno);
    while (turn_ && ::flock(turn_.get(), LOCK_EX) != 0)
        if (errno != EINTR) {
            ADD_FAILURE() << "flock " << QM_LOCK_CHURN_PATH << ": " << std::strerror(errno);
            break;
        }
    for (int n = 0; n < Programs; ++n) {
        const auto own = folder / std::to_string(n);
        std::filesystem::create_directories(own);
        auto child = process::spawn({.program = QM_LOCK_CHURN_PATH,
                                     .args = {own.native(), std::to_string(Held), std::to_string(Taken)},
                                     .in = process::Stdio::Pipe,
                                     .out = process::Stdio::Pipe});
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (!child)
            return;
        // It says so once it holds its locks.
        char c = 0;
        EXPECT_EQ(::read(child->stdout_fd.get(), &c, 1), 1) << "lock-churn did not start";
        children_.push_back(std::move(*child));
    }
}

LockChurn::~LockChurn() {
    for (auto& child : children_)
        child.stdin_fd.reset();
    for (auto& child : children_)
        EXPECT_TRUE(process::wait(child.pid));
}

}  // namespace qm::test
