#include "support/other_process_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm::test {

OtherProcessLock::OtherProcessLock(const std::filesystem::path& file, Mode mode) {
    // The flock program holds the file until its input closes.
    auto child = process::spawn(
        {.program = "flock",
         .args = {mode == Shared ? "--shared" : "--exclusive", file.native(), "sh", "-c", "echo held; read line"},
         .in = process::Stdio::Pipe,
         .out = process::Stdio::Pipe});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child)
        return;
    child_ = std::move(*child);
    // The child says so once it holds the lock.
    char c = 0;
    EXPECT_EQ(::read(child_.stdout_fd.get(), &c, 1), 1);
}

OtherProcessLock::~OtherProcessLock() {
    let_go();
}

void OtherProcessLock::let_go() {
    if (child_.pid < 0)
        return;
    child_.stdin_fd.reset();
    EXPECT_TRUE(process::wait(child_.pid));
    child_.pid = -1;
}

}  // namespace qm::test
