// The diagnostics command beside a drive that does not answer: a real FUSE drive whose daemon is stopped, in a mount
// namespace of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm::logger {
namespace {

using namespace std::chrono_literals;

// What a child wrote on its standard output and error until it closed both.
struct Output {
    std::string out;
    std::string err;
    bool closed = false;
};

Output read_until_closed(int out_fd, int err_fd, std::chrono::milliseconds limit) {
    Output got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&got.out, &got.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || ::poll(fds, 2, static_cast<int>(left.count())) < 0)
            return got;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                into[i]->append(buffer, static_cast<std::size_t>(n));
            else
                fds[i].fd = -1;
        }
    }
    got.closed = true;
    return got;
}

// The window's thread runs this command: a drive that never answers must cost it no more than the drives' bound.
TEST(DeadMountSlow, DiagnosticsAnswerBesideAFuseDriveWhoseDaemonIsStopped) {
    test::TempHome home;
    const auto drive = home.home() / "drive";
    std::filesystem::create_directories(drive);
    const auto started = std::chrono::steady_clock::now();
    auto child = process::spawn({.program = QM_STOPPED_FUSE_MOUNT_PATH,
                                 .args = {drive.string(), "--", QM_LAUNCHER_INVOKE_PATH, "generate_diagnostics"},
                                 .in = process::Stdio::Null,
                                 .out = process::Stdio::Pipe,
                                 .err = process::Stdio::Pipe});
    ASSERT_TRUE(child.has_value()) << child.error();
    const Output answer = read_until_closed(child->stdout_fd.get(), child->stderr_fd.get(), test::SafetyLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    // Now the daemon may answer again, and end with the command.
    ::kill(child->pid, SIGCONT);
    if (!answer.closed)
        ::kill(child->pid, SIGKILL);
    const auto status = process::wait(child->pid);
    ASSERT_TRUE(status.has_value());
    if (status->code == 77)
        GTEST_SKIP() << "no FUSE drive can be made here: " << answer.err;
    ASSERT_TRUE(answer.closed) << "generate_diagnostics never answered";
    EXPECT_LT(took, test::scaled(10s));
    EXPECT_EQ(status->code, 0) << answer.out << answer.err;

    const auto json = nlohmann::json::parse(answer.out, nullptr, false);
    ASSERT_TRUE(json.is_string()) << answer.out << answer.err;
    auto report = process::run({.program = "unzip", .args = {"-p", json.get<std::string>(), "system_info.txt"}});
    ASSERT_TRUE(report);
    EXPECT_NE(
        report->out.find("\nDisk /dev/qm-fuse-drive: not answering, Mount: " + test::quoted(drive) + ", Type: fuse\n"),
        std::string::npos)
        << report->out;
}

}  // namespace
}  // namespace qm::logger
