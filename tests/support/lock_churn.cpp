#include "support/lock_churn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qm::test {

LockChurn::LockChurn(const std::filesystem::path& folder, int held, int taken) {
    std::filesystem::create_directories(folder);
    auto child = process::spawn({.program = QM_LOCK_CHURN_PATH,
                                 .args = {folder.native(), std::to_string(held), std::to_string(taken)},
                                 .in = process::Stdio::Pipe,
                                 .out = process::Stdio::Pipe});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child)
        return;
    child_ = std::move(*child);
    // It says so once it holds its locks.
    char c = 0;
    EXPECT_EQ(::read(child_.stdout_fd.get(), &c, 1), 1) << "lock-churn did not start";
}

LockChurn::~LockChurn() {
    if (child_.pid < 0)
        return;
    child_.stdin_fd.reset();
    EXPECT_TRUE(process::wait(child_.pid));
}

}  // namespace qm::test
