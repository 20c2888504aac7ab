#include "util/process.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace qm::process {
namespace {

TEST(Process, RunsInTheGivenFolderWithoutLeakingDescriptors) {
    test::TempDir dir;
    auto out = run({.program = "sh", .args = {"-c", "pwd; ls /proc/self/fd | wc -l"}, .cwd = dir.path()});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    // pwd, then 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_EQ(out->out, dir.path().string() + "\n4\n");
}

TEST(Process, ExitStatusAndMissingProgram) {
    auto out = run({.program = "sh", .args = {"-c", "echo err >&2; exit 15"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 15);
    EXPECT_EQ(out->err, "err\n");
    auto missing = spawn({.program = "/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, TimeoutKillsAndReaps) {
    auto out = run({.program = "sleep", .args = {"30"}}, std::chrono::milliseconds{200});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status.signal, 9);
}

}  // namespace
}  // namespace qm::process
