/*
 * Checks the process scan first on folders of made-up /proc entries, where names and figures are
 * fixed in advance, and then on the real /proc with children that the tests start. Entries come
 * from scan_processes or read_process, and a list is searched by pid through one small helper. The
 * scans of the real table share state across calls: stat files stay open from one scan to the
 * next, so the descriptor counts depend on which scans ran before. A child counts as ended once it
 * is a zombie, but its pid is freed only by the wait that reaps it.
 */
#include "util/proc_scan.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixtures/fake_proc_tree.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "util/process.hpp"

namespace qm::proc {
namespace {

// The pointer refers into `list` and is valid only as long as that list. With a temporary list, as
// in find(scan_processes(), pid), it can be compared with null in the same expression but not
// stored.
const ProcessEntry* find(const std::vector<ProcessEntry>& list, pid_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

// Each entry written here stands for one rule of the scan, and the checks below look it up by its
// pid.
TEST(ProcScan, FakeTreeNamesStatesAndFigures) {
    test::TempDir root;
    // The NUL is appended as a char, because a string built from a plain literal would end at it.
    // The value is the program path, one NUL, then "-lang", as /proc separates arguments.
    const std::string wine_argv0 = std::string{"C:\\Games\\Zerith\\ZerithLegacyClient.exe"} + '\0' + "-lang";
    test::write_fake_process(root.path(), {.pid = 10,
                                           .comm = "bash",
                                           .state = 'S',
                                           .utime = 30,
                                           .stime = 12,
                                           .start_ticks = 777,
                                           .vsize = 9000000,
                                           .rss_pages = 3,
                                           .cmdline = std::string{"/bin/bash"} + '\0'});
    test::write_fake_process(root.path(), {.pid = 11, .comm = "defunct", .state = 'Z'});
    test::write_fake_process(root.path(), {.pid = 12,
                                           .comm = "VeryLongProgram",
                                           .state = 'R',
                                           .cmdline = std::string{"/opt/x/VeryLongProgramName"} + '\0' + "--x"});
    // The kernel's name has exactly 15 bytes, the most it keeps, so it may be cut. The part of the
    // command line after the last backslash, ZerithLegacyClient.exe, begins with it and becomes
    // the name.
    test::write_fake_process(root.path(), {.pid = 13, .comm = "ZerithLegacyCli", .cmdline = wine_argv0});
    // Cut at 15 bytes, but the command line was rewritten: the kernel's name stays.
    test::write_fake_process(root.path(), {.pid = 14, .comm = "kworker/u16:0-e", .state = 'I'});
    // Twelve bytes is below the 15-byte cut, so the name is already whole and the rewritten
    // command line must not replace it.
    test::write_fake_process(root.path(), {.pid = 15, .comm = "sshd-session", .cmdline = "sshd: user@pts/0"});
    // The stat line puts the name between parentheses without escaping it. Reading must go to the
    // last closing one: stopping at the first would give "odd" as the name and shift the state and
    // every figure after it.
    test::write_fake_process(root.path(), {.pid = 16, .comm = "odd) (name", .state = 'D'});
    test::write_file(root.path() / "17/stat", "17 (broken");
    // Neither "self" nor "uptime" is a number, so neither may be taken for a process.
    test::write_file(root.path() / "self/stat", "1 (self) S");
    test::write_file(root.path() / "uptime", "1.0 1.0\n");

    const auto list = scan_processes(root.path());
    // Pids 10, 12, 13, 14, 15 and 16 remain; 11 is a zombie, 17 has no closing parenthesis, and
    // the other two names are no pids.
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(find(list, 11), nullptr) << "zombies are skipped";
    EXPECT_EQ(find(list, 17), nullptr) << "a malformed stat is skipped";

    const auto* bash = find(list, 10);
    ASSERT_NE(bash, nullptr);
    EXPECT_EQ(bash->name, "bash");
    EXPECT_EQ(bash->state, 'S');
    // User and system time are added: 30 + 12 = 42 ticks.
    EXPECT_EQ(bash->cpu_ticks, 42u);
    EXPECT_EQ(bash->start_ticks, 777u);
    EXPECT_EQ(bash->virtual_bytes, 9000000u);
    // The stat line gives resident memory in pages but virtual memory in bytes, so only this
    // figure is multiplied: with pages of 4096 bytes, 3 pages are 12288 bytes.
    EXPECT_EQ(bash->rss_bytes, 3u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

    const std::pair<pid_t, std::string> names[] = {
        {12, "VeryLongProgramName"}, {13, "ZerithLegacyClient.exe"}, {14, "kworker/u16:0-e"}, {15, "sshd-session"},
        {16, "odd) (name"},
    };
    for (const auto& [pid, name] : names) {
        const auto* e = find(list, pid);
        ASSERT_NE(e, nullptr) << pid;
        EXPECT_EQ(e->name, name);
    }
    // The state follows the name in the stat line, so a correct 'D' shows that the parentheses in
    // the name did not mislead the parser.
    EXPECT_EQ(find(list, 16)->state, 'D');

    EXPECT_EQ(read_process(12, root.path())->name, "VeryLongProgramName");
    // A zombie gives the same empty answer as pid 99, which has no folder at all.
    EXPECT_FALSE(read_process(11, root.path()));
    EXPECT_FALSE(read_process(99, root.path()));
}

// A large table is read by several threads: every live process appears exactly once, in
// directory order, and zombies and vanished entries are still left out.
TEST(ProcScan, LargeTableKeepsEveryProcessInDirectoryOrder) {
    test::TempDir root;
    for (pid_t pid = 100; pid < 100 + 1500; ++pid) {
        // Pids run from 100 to 1599. The multiples of 97 among them, 194 to 1552, make 15 zombies.
        const char state = pid % 97 == 0 ? 'Z' : 'S';
        test::write_fake_process(root.path(), {.pid = pid, .comm = "p" + std::to_string(pid), .state = state});
    }
    // 777 is not a multiple of 97 (776 is), so this takes away a live process: 1500 - 15 - 1 =
    // 1484 should be listed.
    std::filesystem::remove_all(root.path() / "777");

    std::vector<pid_t> expected;
    // Directory order is whatever the file system returns, not the order of the numbers, so the
    // expected list is read from the same folder. Nothing may be added or removed between this
    // loop and the scan.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        const pid_t pid = std::stoi(entry.path().filename().string());
        if (pid % 97 != 0)
            expected.push_back(pid);
    }
    const auto list = scan_processes(root.path());
    std::vector<pid_t> got;
    for (const auto& e : list) {
        got.push_back(e.pid);
        EXPECT_EQ(e.name, "p" + std::to_string(e.pid));
    }
    // Comparing whole vectors catches a missing pid, a duplicate and a wrong order at once.
    EXPECT_EQ(got, expected);
}

// The command line is consulted only for a name of 15 bytes, and its program name is taken only if
// it begins with the kernel's name. The last row shows that a backslash may also belong to a Linux
// file name: cutting there would leave "abcdefghijklm", which does not begin with
// "dir\abcdefghijk".
TEST(ProcScan, FullNameRules) {
    const std::string nul{'\0'};
    const struct {
        std::string comm, cmdline, expected;
    } cases[] = {
        {"short", "/usr/bin/shortened-name" + nul, "short"},  // not cut: the kernel's name
        {"abcdefghijklmno", "/x/abcdefghijklmnopq" + nul + "arg", "abcdefghijklmnopq"},
        {"abcdefghijklmno", "abcdefghijklmnopq", "abcdefghijklmnopq"},
        {"abcdefghijklmno", "/x/other-program" + nul, "abcdefghijklmno"},
        {"abcdefghijklmno", "", "abcdefghijklmno"},
        {"abcdefghijklmno", "/x/abcdefghijklmno" + nul, "abcdefghijklmno"},
        {"Game With Blank", "D:\\Games\\Game With Blanks.exe" + nul, "Game With Blanks.exe"},
        {"dir\\abcdefghijk", "/opt/dir\\abcdefghijklm" + nul, "dir\\abcdefghijklm"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(full_name(c.comm, c.cmdline), c.expected) << c.comm << " / " << c.cmdline;
}

// The real table: a program with a long name is found whole, a zombie is not listed.
TEST(ProcScan, RealProcesses) {
    test::TempDir dir;
    const auto program = dir.path() / "quillmar-long-sleeper";
    // The copy gives a real program a name of 21 bytes, which the kernel cuts to
    // "quillmar-long-s"; the full name has to come from the command line.
    std::filesystem::copy_file("/bin/sleep", program);
    auto sleeper = process::spawn({.program = program.string(), .args = {"30"}, .in = process::Stdio::Null});
    ASSERT_TRUE(sleeper) << sleeper.error();
    auto quick = process::spawn({.program = "true", .in = process::Stdio::Null});
    ASSERT_TRUE(quick) << quick.error();

    // Wait until `true` has ended (and is a zombie until reaped) and the sleeper runs its program.
    EXPECT_TRUE(test::eventually([&] {
        // Until the child has executed its program it can still show the name of this test
        // process, so finding the pid alone is not enough.
        const auto long_named = read_process(sleeper->pid);
        const bool zombie =
            test::read_file("/proc/" + std::to_string(quick->pid) + "/stat").find(") Z ") != std::string::npos;
        return zombie && long_named && long_named->name == "quillmar-long-sleeper";
    }));
    const auto list = scan_processes();
    const auto* found = find(list, sleeper->pid);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "quillmar-long-sleeper");
    EXPECT_EQ(find(list, quick->pid), nullptr);
    // The pid still exists in /proc, because nothing has waited for `true` yet, but its state
    // hides it.
    EXPECT_FALSE(read_process(quick->pid));

    const auto self = read_process(::getpid());
    ASSERT_TRUE(self);
    EXPECT_GT(self->rss_bytes, 0u);
    EXPECT_GT(self->virtual_bytes, self->rss_bytes);

    ::kill(sleeper->pid, SIGKILL);
    (void)process::wait(sleeper->pid);
    (void)process::wait(quick->pid);
}

// Links of this process's open files that point at `target`.
int open_files_at(const std::string& target) {
    int count = 0;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may close while the folder is being listed. The error code keeps that from
        // throwing, and the empty path returned then matches no target.
        std::error_code ec;
        if (std::filesystem::read_symlink(link.path(), ec).string() == target)
            ++count;
    }
    return count;
}

// The system's table keeps the stat files of the processes it saw open between scans: a later
// scan still sees processes end and begin, and closes the files of those that ended.
TEST(ProcScan, RescanOfTheSystemTableFollowsProcessesAndClosesTheFilesOfEndedOnes) {
    auto first = process::spawn({.program = "sleep", .args = {"30"}, .in = process::Stdio::Null});
    ASSERT_TRUE(first) << first.error();
    const std::string first_stat = "/proc/" + std::to_string(first->pid) + "/stat";

    ASSERT_NE(find(scan_processes(), first->pid), nullptr);
    EXPECT_EQ(open_files_at(first_stat), 1) << "kept open for the next scan";
    // The second scan must find the process through the file it already holds: a count of 2 would
    // mean a descriptor leaked with each scan.
    ASSERT_NE(find(scan_processes(), first->pid), nullptr);
    EXPECT_EQ(open_files_at(first_stat), 1) << "read again, not opened twice";

    ::kill(first->pid, SIGKILL);
    (void)process::wait(first->pid);
    auto second = process::spawn({.program = "sleep", .args = {"30"}, .in = process::Stdio::Null});
    ASSERT_TRUE(second) << second.error();

    // The first child was reaped before this scan and the second was started after the last one,
    // so a list remembered from earlier would fail both checks.
    const auto list = scan_processes();
    EXPECT_EQ(find(list, first->pid), nullptr);
    EXPECT_NE(find(list, second->pid), nullptr);
    EXPECT_EQ(open_files_at(first_stat), 0) << "the file of the ended process is closed";

    // Another spelling of the root reads the same table the plain way and keeps nothing open.
    const auto plain = scan_processes("/proc/");
    EXPECT_NE(find(plain, second->pid), nullptr);
    // The one open file comes from the default scan above. A count of 2 would mean that the
    // "/proc/" scan had kept its own.
    EXPECT_EQ(open_files_at("/proc/" + std::to_string(second->pid) + "/stat"), 1);

    ::kill(second->pid, SIGKILL);
    (void)process::wait(second->pid);
}

// Under a low open-file limit the table keeps only a small share of it: the rest is for everything else (a
// download's workers, the window's own). It still reads every process, the plain way.
TEST(ProcScan, TheSystemTableKeepsASmallShareOfTheOpenFileLimit) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Unlike open_files_at, this counts the stat files of whatever processes the table holds,
    // since the limit applies to their sum.
    auto open_stat_files = [] {
        int count = 0;
        for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(link.path(), ec).string();
            count += target.starts_with("/proc/") && target.ends_with("/stat") ? 1 : 0;
        }
        return count;
    };
    // Only the soft limit drops. The hard limit stays, because an unprivileged process could not
    // raise it again to restore the old values.
    const rlimit low{64, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto first = scan_processes();
    // The second scan runs with whatever the first kept open, so the count taken after it shows
    // the settled state.
    const auto second = scan_processes();
    const int kept = open_stat_files();
    // The limit goes back before the results are checked, so a failed check cannot leave later
    // tests with 64 descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // The share is one sixteenth: 64 / 16 = 4 files.
    EXPECT_LE(kept, 64 / 16);
    EXPECT_NE(find(second, ::getpid()), nullptr);
    // More processes than kept files means that some were read without a file staying open for
    // them.
    EXPECT_GT(second.size(), static_cast<std::size_t>(kept));
}

}  // namespace
}  // namespace qm::proc
