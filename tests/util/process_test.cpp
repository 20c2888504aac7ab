#include "util/process.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "support/eventually.hpp"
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

// The time-out covers the child's whole life: one that closes its output and goes on is killed
// and reaped at the deadline too, not waited for. Each child would live twice the safety limit.
TEST(Process, TimeoutKillsAndReaps) {
    for (const char* script : {"exec sleep 120", "exec >/dev/null 2>&1; exec sleep 120",
                               "exec >&- 2>&-; exec sleep 120", "echo partial; exec >&- 2>&-; exec sleep 120"}) {
        SCOPED_TRACE(script);
        const auto start = std::chrono::steady_clock::now();
        auto out = run({.program = "sh", .args = {"-c", script}}, std::chrono::milliseconds{200});
        ASSERT_TRUE(out) << out.error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::SafetyLimit);
        EXPECT_TRUE(out->timed_out);
        EXPECT_EQ(out->status.signal, 9);
        EXPECT_EQ(out->out, std::string_view{script}.starts_with("echo") ? "partial\n" : "");
    }
}

TEST(Process, ChildDeadline) {
    // Ends in time: its own status, nothing killed.
    auto quick = spawn({.program = "sh", .args = {"-c", "exit 3"}});
    ASSERT_TRUE(quick) << quick.error();
    auto ended = wait_until(quick->pid, std::chrono::steady_clock::now() + std::chrono::seconds{30});
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_FALSE(ended->timed_out);
    EXPECT_EQ(ended->status.code, 3);

    // Still running at the deadline: killed, and reaped (its pid no longer names a process of ours).
    auto slow = spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(slow) << slow.error();
    ended = wait_until(slow->pid, std::chrono::steady_clock::now() + std::chrono::milliseconds{100});
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(ended->timed_out);
    EXPECT_EQ(ended->status.signal, 9);
    EXPECT_EQ(::waitpid(slow->pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace qm::process
