#include "util/process.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/eventually.hpp"
#include "support/syscall_filter.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/engine_environment.hpp"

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
        // Far above the time the shell takes to start and write what it writes before it sleeps.
        auto out = run({.program = "sh", .args = {"-c", script}}, test::scaled(std::chrono::milliseconds{500}));
        ASSERT_TRUE(out) << out.error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::SafetyLimit);
        EXPECT_TRUE(out->timed_out);
        EXPECT_EQ(out->status.signal, 9);
        EXPECT_EQ(out->out, std::string_view{script}.starts_with("echo") ? "partial\n" : "");
    }
}

// Both ways of watching the child keep the deadline: a child that ends in time gives its own status, at once or
// after a while; one still running at the deadline is killed and reaped (its pid no longer names a child of ours).
TEST(Process, ChildDeadlineOnBothWatches) {
    for (const EndWatch watch : {EndWatch::Automatic, EndWatch::Polling}) {
        SCOPED_TRACE(watch == EndWatch::Automatic ? "pidfd" : "polling");
        for (const char* script : {"exit 3", "sleep 0.3; exit 3"}) {
            SCOPED_TRACE(script);
            auto quick = spawn({.program = "sh", .args = {"-c", script}});
            ASSERT_TRUE(quick) << quick.error();
            auto ended = wait_until(quick->pid, std::chrono::steady_clock::now() + std::chrono::seconds{60}, watch);
            ASSERT_TRUE(ended) << ended.error();
            EXPECT_FALSE(ended->timed_out);
            EXPECT_EQ(ended->status.code, 3);
        }

        auto slow = spawn({.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(slow) << slow.error();
        const auto start = std::chrono::steady_clock::now();
        auto ended = wait_until(slow->pid, start + test::scaled(std::chrono::milliseconds{100}), watch);
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_GE(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::milliseconds{100}));
        EXPECT_TRUE(ended->timed_out);
        EXPECT_EQ(ended->status.signal, 9);
        EXPECT_EQ(::waitpid(slow->pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// Where pidfd_open is refused (ENOSYS on kernels before 5.3; ENOSYS or EPERM from a sandbox's system-call filter),
// the child is still waited for until the deadline, not killed at once. Each refusal in a process of its own.
TEST(ProcessDeathTest, TheDeadlineHoldsWherePidfdOpenIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        EXPECT_EXIT(
            {
                if (!test::refuse_system_call(SYS_pidfd_open, error))
                    std::_Exit(2);
                if (::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != error)
                    std::_Exit(3);
                auto out =
                    run({.program = "sh", .args = {"-c", "sleep 0.2; echo done; exit 5"}}, std::chrono::seconds{60});
                if (!out)
                    std::fprintf(stderr, "run: %s\n", out.error().c_str());
                const bool waited = out && !out->timed_out && out->status.code == 5 && out->out == "done\n";
                auto slow = spawn({.program = "sleep", .args = {"30"}});
                auto ended = wait_until(
                    slow->pid, std::chrono::steady_clock::now() + test::scaled(std::chrono::milliseconds{100}));
                const bool killed = ended && ended->timed_out && ended->status.signal == 9;
                std::fprintf(stderr, "waited: %d, killed: %d\n", waited, killed);
                std::_Exit(waited && killed ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "waited: 1, killed: 1");
    }
}

// The web engine's settings that the launcher puts in its own environment reach no program it
// starts: each child gets the environment the launcher was started with, a value the user set
// included, and what the caller adds.
TEST(Process, ChildrenGetTheEnvironmentTheLauncherWasStartedWith) {
    ASSERT_EQ(::setenv("QM_TEST_ENGINE_USER", "the user's", 1), 0);
    ASSERT_EQ(::unsetenv("QM_TEST_ENGINE_OWN"), 0);
    ASSERT_EQ(::unsetenv("QM_TEST_ENGINE_GIVEN"), 0);
    EXPECT_TRUE(set_engine_variable("QM_TEST_ENGINE_OWN", "launcher"));
    EXPECT_FALSE(set_engine_variable("QM_TEST_ENGINE_USER", "launcher"));
    EXPECT_TRUE(set_engine_variable("QM_TEST_ENGINE_GIVEN", "launcher"));
    // The launcher itself, and so its web processes, see its own settings and the user's.
    EXPECT_STREQ(std::getenv("QM_TEST_ENGINE_OWN"), "launcher");
    EXPECT_STREQ(std::getenv("QM_TEST_ENGINE_USER"), "the user's");

    auto out = run({.program = "sh",
                    .args = {"-c", "env | grep '^QM_TEST_ENGINE_' | sort"},
                    .extra_env = {{"QM_TEST_ENGINE_GIVEN", "for the child"}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "QM_TEST_ENGINE_GIVEN=for the child\nQM_TEST_ENGINE_USER=the user's\n");
    // The rest of the environment travels as it is.
    out = run({.program = "sh", .args = {"-c", "printf %s \"$HOME\""}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, std::getenv("HOME"));
}

}  // namespace
}  // namespace qm::process
