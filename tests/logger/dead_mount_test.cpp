// The diagnostics command beside a drive that does not answer (a real FUSE drive whose daemon is stopped) and beside
// many healthy mounts, in a mount namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "logger/log_util.hpp"
#include "support/child_output.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm::logger {
namespace {

using namespace std::chrono_literals;

// What generate_diagnostics, run by `program` with `args`, answered and how long it took; `report` is its system
// report.
// `cannot_mount`: the program ended with the status 77, saying that the machine cannot make its mounts.
struct Diagnostics {
    test::ChildOutput answer;
    std::chrono::steady_clock::duration took{};
    bool cannot_mount = false;
    std::string report;
};

Diagnostics run_diagnostics(const std::string& program, const std::vector<std::string>& args) {
    Diagnostics d;
    const auto started = std::chrono::steady_clock::now();
    auto child = process::spawn({.program = program,
                                 .args = args,
                                 .in = process::Stdio::Null,
                                 .out = process::Stdio::Pipe,
                                 .err = process::Stdio::Pipe});
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child)
        return d;
    d.answer = test::read_until_closed(child->stdout_fd.get(), child->stderr_fd.get(), test::SafetyLimit);
    d.took = std::chrono::steady_clock::now() - started;
    // Now a stopped daemon may answer again, and end with the command.
    ::kill(child->pid, SIGCONT);
    if (!d.answer.closed)
        ::kill(child->pid, SIGKILL);
    const auto status = process::wait(child->pid);
    EXPECT_TRUE(status.has_value());
    if (!status)
        return d;
    d.cannot_mount = status->code == 77;
    if (d.cannot_mount)
        return d;
    EXPECT_TRUE(d.answer.closed) << "generate_diagnostics never answered";
    EXPECT_EQ(status->code, 0) << d.answer.out << d.answer.err;
    const auto json = nlohmann::json::parse(d.answer.out, nullptr, false);
    EXPECT_TRUE(json.is_string()) << d.answer.out << d.answer.err;
    if (!json.is_string())
        return d;
    auto report = process::run({.program = "unzip", .args = {"-p", json.get<std::string>(), "system_info.txt"}});
    EXPECT_TRUE(report);
    if (report)
        d.report = report->out;
    return d;
}

// The window's thread runs this command: a drive that never answers must cost it no more than the drives' bound.
void expect_stopped_drive_not_answering(const Diagnostics& d, const std::filesystem::path& drive) {
    EXPECT_LT(d.took, test::scaled(10s));
    EXPECT_NE(
        d.report.find("\nDisk /dev/qm-fuse-drive: not answering, Mount: " + test::quoted(drive) + ", Type: fuse\n"),
        std::string::npos)
        << d.report;
}

TEST(DeadMountSlow, DiagnosticsAnswerBesideAFuseDriveWhoseDaemonIsStopped) {
    test::TempHome home;
    const auto drive = home.home() / "drive";
    std::filesystem::create_directories(drive);
    const auto d = run_diagnostics(QM_STOPPED_FUSE_MOUNT_PATH,
                                   {drive.string(), "--", QM_LAUNCHER_INVOKE_PATH, "generate_diagnostics"});
    if (d.cannot_mount)
        GTEST_SKIP() << "no FUSE drive can be made here: " << d.answer.err;
    expect_stopped_drive_not_answering(d, drive);
}

// bind-mounts BASE COUNT PROGRAM [ARGS...], run by sh in a mount namespace of its own: a small file system on BASE
// and COUNT folders of it bound below it (BASE/mount1...), then PROGRAM in their midst. Exits 77 when the file system
// cannot be mounted.
constexpr const char* BindMountsScript = R"(base=$1; count=$2; shift 2
mount -t tmpfs -o size=16m /dev/qm-bound-disk "$base" || exit 77
i=1
while [ "$i" -le "$count" ]; do
  mkdir "$base/data$i" "$base/mount$i" && mount --bind "$base/data$i" "$base/mount$i" || exit 1
  i=$((i + 1))
done
exec "$@")";

constexpr int BindMountCount = 40;

// Runs `program` among BindMountCount bind mounts below `base`, in a mount namespace of its own.
Diagnostics run_among_bind_mounts(const std::filesystem::path& base, const std::vector<std::string>& program) {
    std::filesystem::create_directories(base);
    if (auto check = process::run({.program = "unshare", .args = {"--mount", "--propagation", "private", "true"}});
        !check || check->status.code != 0)
        return {.answer = {.err = check ? check->err : check.error()}, .cannot_mount = true};
    std::vector<std::string> args = {"--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     BindMountsScript,
                                     "sh",
                                     base.string(),
                                     std::to_string(BindMountCount)};
    args.insert(args.end(), program.begin(), program.end());
    return run_diagnostics("unshare", args);
}

// Every bind mount in the report with its sizes: the bound of mounts left unanswered counts only those that hang.
void expect_every_bind_mount_answered(const std::string& report, const std::filesystem::path& base) {
    const std::string sizes = "Disk /dev/qm-bound-disk: " + format_bytes(16 * 1024 * 1024) + " total, ";
    for (int i = 1; i <= BindMountCount; ++i) {
        const std::string mount = "Mount: " + test::quoted(base / ("mount" + std::to_string(i))) + ", Type: tmpfs\n";
        const auto at = report.find(mount);
        ASSERT_NE(at, std::string::npos) << mount << report;
        const auto line = report.substr(report.rfind('\n', at) + 1, at - report.rfind('\n', at) - 1);
        EXPECT_TRUE(line.starts_with(sizes)) << line;
    }
}

// A desktop with snap packages or containers has dozens of mounts.
TEST(ManyMounts, DiagnosticsListEveryHealthyMountWithItsSizes) {
    test::TempHome home;
    const auto base = home.home() / "disks";
    const auto d = run_among_bind_mounts(base, {QM_LAUNCHER_INVOKE_PATH, "generate_diagnostics"});
    if (d.cannot_mount)
        GTEST_SKIP() << "no mount namespace with mounts of its own can be made here: " << d.answer.err;
    EXPECT_EQ(d.report.find("not answering"), std::string::npos) << d.report;
    expect_every_bind_mount_answered(d.report, base);
}

TEST(ManyMountsSlow, DiagnosticsListEveryHealthyMountBesideAStoppedFuseDrive) {
    test::TempHome home;
    const auto base = home.home() / "disks";
    const auto drive = home.home() / "drive";
    std::filesystem::create_directories(drive);
    const auto d = run_among_bind_mounts(
        base, {QM_STOPPED_FUSE_MOUNT_PATH, drive.string(), "--", QM_LAUNCHER_INVOKE_PATH, "generate_diagnostics"});
    if (d.cannot_mount)
        GTEST_SKIP() << "no mounts of the test's own can be made here: " << d.answer.err;
    expect_stopped_drive_not_answering(d, drive);
    expect_every_bind_mount_answered(d.report, base);
}

}  // namespace
}  // namespace qm::logger
