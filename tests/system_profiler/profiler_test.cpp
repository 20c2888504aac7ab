/*
 * Checks the profiler from one JSON sample up to the task that keeps writing samples. A system
 * snapshot and the GPU readings go into build_sample, and append_sample_line adds the resulting
 * line to a file; the tests take these steps one by one before they run the loop that joins them.
 * Shell scripts stand in for nvidia-smi and a fake reader for the system, so the expected values
 * are known exactly. Whatever would stay with the process, such as a system-call filter, a lowered
 * file size limit or a started task, is confined to a death test's child, which reports through
 * its exit code.
 */
#include "system_profiler/profiler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "fixtures/fake_system_info.hpp"
#include "logger/log.hpp"
#include "support/eventually.hpp"
#include "support/file_size_limit.hpp"
#include "support/syscall_filter.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::profiler {
namespace {

using namespace std::chrono_literals;

// Used to build a process memory value whose conversion to bytes no longer fits in 64 bits.
constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();

// Collects every log line for the life of the object.
class CapturedLog {
public:
    // The callback keeps a pointer to this object, so the object must stay where it is while the
    // capture is set. It locks because the profiler may log from a thread other than the test's.
    CapturedLog() {
        log::set_capture([this](log::Level level, std::string_view, std::string_view line) {
            std::lock_guard lock{mutex_};
            lines_.push_back({level, std::string{line}});
        });
    }
    // Runs before the members are destroyed, so the callback is taken out while mutex_ and lines_
    // still exist.
    ~CapturedLog() { log::set_capture(nullptr); }
    // Lines at Info or above, with the date and time cut off.
    std::vector<std::string> visible() const {
        std::lock_guard lock{mutex_};
        std::vector<std::string> out;
        // More severe levels have lower values, hence <=. In a line such as
        // "[2025-03-14][09:30:05][target][WARN] text" the search from 12 steps over the "][" at 11
        // and finds the one at 21, so the result starts at "[target]". Where none is found, npos +
        // 1 wraps to 0 and the whole line is kept.
        for (const auto& [level, line] : lines_)
            if (level <= log::Level::Info)
                out.push_back(line.substr(line.find("][", 12) + 1));
        return out;
    }
    // How many lines, at any level, hold `text`.
    std::size_t count(std::string_view text) const {
        // A line that holds the text twice counts once.
        std::lock_guard lock{mutex_};
        return static_cast<std::size_t>(std::ranges::count_if(
            lines_, [&](const auto& entry) { return entry.second.find(text) != std::string::npos; }));
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

// The owner's execute permission has to be added after writing, or the script could not be started
// by its path. Writing to the same path again replaces the script, which the tests with several
// scripts rely on.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// A final newline adds no empty line, but an unfinished last line counts: "a\nb" gives two lines,
// "a\n" one and "a\n\n" two, the second empty. Callers that wait for a number of lines can
// therefore see one that is still being written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

// virtual_memory repeats the pid, so the expected output can be worked out from the pid alone.
sysinfo::Process proc(std::uint32_t pid, std::string name, float cpu, std::uint64_t memory) {
    return {.pid = pid, .name = std::move(name), .cpu_usage = cpu, .memory = memory, .virtual_memory = pid};
}

// Compares the whole text, so key order, number format, rounding and the order of tied processes
// are all pinned.
TEST(ProfilerSample, GoldenLine) {
    sysinfo::Snapshot s;
    // The mean is taken in float: (12.0 + 3.3) / 2 prints as 7.650000095367432 once widened to
    // double, not as 7.65.
    s.cpus = {{"x", 1, 12.0f}, {"x", 1, 3.3f}};
    s.memory_unit = sysinfo::MemoryUnit::KibibytesWhenSmall;
    s.total_memory = 1'000'000'000;  // kibibytes: × 1024
    s.available_memory = 100'000'000;
    // The byte 0xFF is not valid UTF-8; the output must hold U+FFFD in its place, here and in a
    // process name below.
    s.disks = {{"/dev/sda1", "/mnt/\xff", "ext4", 10, 5}};
    // Ties and extremes: pids 1 and 3 share a CPU value, 2 and 3 as well as 1 and 4 share a memory
    // value, and pid 2 has no usable CPU reading. Pid 5 has 2^54 kibibytes, which times 1024 is
    // 2^64 and would wrap to 0; the expected value stays at the 64-bit maximum instead.
    s.processes = {
        proc(1, "a", 5.0f, 100),  proc(2, "it's \xff", std::nanf(""), 300), proc(3, "c", 5.0f, 300),
        proc(4, "d", 50.5f, 100), proc(5, "e", 0.0f, Max / 1024 + 1),
    };
    const std::vector<GpuSample> gpus = {{"GPU 0 (Example GPU)", 12.0f}, {"7", 7.0f}, {"GPU 1 (A)", std::nullopt}};
    const std::string line = build_sample(s, gpus, "2025-03-14 09:30:05").dump();

    // Builds one expected process object. The unit factor applies to virtual memory as well, hence
    // pid * 1024.
    auto p = [](int pid, const char* cpu, const char* mem, const char* name) {
        return std::string{"{\"cpu\":"} + cpu + ",\"memory_bytes\":" + mem + ",\"name\":\"" + name +
               "\",\"pid\":" + std::to_string(pid) + ",\"virtual_memory_bytes\":" + std::to_string(pid * 1024) + "}";
    };
    const std::string p1 = p(1, "5.0", "102400", "a"), p2 = p(2, "null", "307200", "it's \xEF\xBF\xBD"),
                      p3 = p(3, "5.0", "307200", "c"), p4 = p(4, "50.5", "102400", "d"),
                      p5 = p(5, "0.0", "18446744073709551615", "e");
    // By CPU, pid 1 stays ahead of pid 3 as in the input, and the NaN of pid 2 ranks below 5.0 but
    // ahead of the later 0.0. By memory, equal values follow the CPU order: 3 before 2 at 300, and
    // 4 before 1 at 100. Used memory is total minus available: 1,024,000,000,000 -
    // 102,400,000,000.
    const std::string expected =
        "{\"cpu_avg_percent\":7.650000095367432,"
        "\"disks\":[{\"available_bytes\":5,\"file_system\":\"ext4\",\"mount\":\"/mnt/\xEF\xBF\xBD\","
        "\"name\":\"/dev/sda1\",\"total_bytes\":10}],"
        "\"gpus\":[{\"name\":\"GPU 0 (Example GPU)\",\"usage_percent\":12.0},{\"name\":\"7\",\"usage_percent\":7.0},"
        "{\"name\":\"GPU 1 (A)\",\"usage_percent\":null}],"
        "\"memory_free_bytes\":102400000000,\"memory_total_bytes\":1024000000000,"
        "\"memory_used_bytes\":921600000000,"
        "\"top_processes_cpu\":[" +
        p4 + "," + p1 + "," + p3 + "," + p2 + "," + p5 +
        "],"
        "\"top_processes_memory\":[" +
        p5 + "," + p3 + "," + p2 + "," + p4 + "," + p1 +
        "],"
        "\"ts\":\"2025-03-14 09:30:05\"}";
    EXPECT_EQ(line, expected);
}

TEST(ProfilerSample, EmptyReaderAndTopFifteen) {
    const auto empty = build_sample({}, {}, "t");
    // With no processors the average is 0.0 rather than the null that a division by zero would
    // lead to.
    EXPECT_EQ(empty.dump(),
              "{\"cpu_avg_percent\":0.0,\"disks\":[],\"gpus\":[],\"memory_free_bytes\":0,\"memory_total_bytes\":0,"
              "\"memory_used_bytes\":0,\"top_processes_cpu\":[],\"top_processes_memory\":[],\"ts\":\"t\"}");

    sysinfo::Snapshot s;
    s.total_memory = 2'000'000'000;  // bytes: factor 1
    // JSON has no infinity, so an average that is not finite must come out as null.
    s.cpus = {{"x", 1, INFINITY}};
    // CPU rises with the pid while memory falls, so the two lists must pick different ends: pids
    // 20 down to 6 by CPU, and 1 up to 15 by memory.
    for (std::uint32_t pid = 1; pid <= 20; ++pid)
        s.processes.push_back(proc(pid, "p", static_cast<float>(pid), 1000 - pid));
    const auto sample = build_sample(s, {}, "t");
    EXPECT_TRUE(sample["cpu_avg_percent"].is_null());
    ASSERT_EQ(sample["top_processes_cpu"].size(), 15u);
    ASSERT_EQ(sample["top_processes_memory"].size(), 15u);
    EXPECT_EQ(sample["top_processes_cpu"][0]["pid"], 20);
    EXPECT_EQ(sample["top_processes_cpu"][14]["pid"], 6);
    EXPECT_EQ(sample["top_processes_memory"][0]["pid"], 1);
    EXPECT_EQ(sample["top_processes_memory"][14]["pid"], 15);
    EXPECT_EQ(sample["top_processes_memory"][0]["memory_bytes"], 999);

    // Below the limit of 15 the lists hold just the processes there are, without padding.
    s.processes.resize(10);
    const auto ten = build_sample(s, {}, "t");
    EXPECT_EQ(ten["top_processes_cpu"].size(), 10u);
    EXPECT_EQ(ten["top_processes_memory"].size(), 10u);
}

// An empty line between others still yields an entry, with an empty name and no usage, while empty
// output yields none. A lone "7" serves as both name and usage. Signs and surrounding spaces are
// accepted and -2 is kept as it is, but nan, inf and 1e50, which is too large for a float, count
// as no reading.
TEST(GpuOutput, Lines) {
    const struct {
        std::string output;
        std::vector<std::pair<std::string, std::optional<float>>> gpus;
    } cases[] = {
        {"0, Example GPU, 12\n", {{"GPU 0 (Example GPU)", 12.0f}}},
        {"0, Example GPU, 12\r\n1, A, B, [N/A]\r\n", {{"GPU 0 (Example GPU)", 12.0f}, {"GPU 1 (A)", std::nullopt}}},
        {"7", {{"7", 7.0f}}},
        {"0, X, 1\n\n1, Y, 2.5\n", {{"GPU 0 (X)", 1.0f}, {"", std::nullopt}, {"GPU 1 (Y)", 2.5f}}},
        {"", {}},
        {"\n", {{"", std::nullopt}}},
        {"0, X, +3\n1, X, nan\n2, X, inf\n3, X, 1e50\n4, X,  -2 \n5, \xff, 1",
         {{"GPU 0 (X)", 3.0f},
          {"GPU 1 (X)", std::nullopt},
          {"GPU 2 (X)", std::nullopt},
          {"GPU 3 (X)", std::nullopt},
          {"GPU 4 (X)", -2.0f},
          {"GPU 5 (\xEF\xBF\xBD)", 1.0f}}},
    };
    for (const auto& c : cases) {
        const auto gpus = parse_nvidia_smi_output(c.output);
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same i.
        ASSERT_EQ(gpus.size(), c.gpus.size()) << c.output;
        for (std::size_t i = 0; i < gpus.size(); ++i) {
            EXPECT_EQ(gpus[i].name, c.gpus[i].first) << c.output;
            EXPECT_EQ(gpus[i].usage_percent, c.gpus[i].second) << c.output;
        }
    }
}

// Each test gets its own folder, in which one script at a time plays nvidia-smi.
class FakeNvidiaSmi : public testing::Test {
protected:
    std::string program(const std::string& body) { return write_script(dir_.path() / "nvidia-smi", body).string(); }
    test::TempDir dir_;
};

TEST_F(FakeNvidiaSmi, CannedOutputWithItsArguments) {
    const auto args_file = dir_.path() / "args";
    // The script saves its arguments one per line before it answers. Its line on standard error
    // must not reach the parser, where it would become a third GPU.
    const auto smi = program("printf '%s\\n' \"$@\" > '" + args_file.string() +
                             "'\nprintf '0, Example GPU, 12\\r\\n1, A, B, [N/A]\\r\\n'\necho noise >&2\n");
    const auto gpus = read_nvidia_smi_samples(smi, test::SafetyLimit);
    ASSERT_TRUE(gpus) << gpus.error();
    ASSERT_EQ(gpus->size(), 2u);
    EXPECT_EQ((*gpus)[0].name, "GPU 0 (Example GPU)");
    EXPECT_EQ((*gpus)[1].usage_percent, std::nullopt);
    EXPECT_EQ(test::read_file(args_file), "--query-gpu=index,name,utilization.gpu\n--format=csv,noheader,nounits\n");
}

TEST_F(FakeNvidiaSmi, FailuresGiveNoGpus) {
    // The output is well formed, so it is the exit status alone that makes the result a failure.
    // get_gpu_usage_samples turns such an error into an empty list.
    const auto failing = program("echo '0, X, 5'\nexit 9\n");
    EXPECT_FALSE(read_nvidia_smi_samples(failing, test::SafetyLimit));
    EXPECT_TRUE(get_gpu_usage_samples(failing, test::SafetyLimit).empty());
    const auto missing = read_nvidia_smi_samples((dir_.path() / "absent").string(), test::SafetyLimit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A query that hangs is killed and reaped after the bound, also when it has closed its output
// first; the sample goes on without GPUs. It would hang for twice the safety limit.
TEST_F(FakeNvidiaSmi, HangingQueryIsBounded) {
    // exec keeps the shell's pid, so the pid written to the file is that of the sleeping process
    // itself. The second form closes both outputs first: the reader then meets the end of the
    // output while the process still runs, and the bound must hold for that wait too.
    for (const char* hang : {"exec sleep 120", "exec >&- 2>&-; exec sleep 120"}) {
        SCOPED_TRACE(hang);
        const auto pid_file = dir_.path() / "pid";
        const auto smi = program("echo $$ > '" + pid_file.string() + "'\necho '0, X, 5'\n" + std::string{hang} + "\n");
        const auto start = std::chrono::steady_clock::now();
        // Far above the time the query takes to start and write its pid, which the test reads below.
        EXPECT_TRUE(get_gpu_usage_samples(smi, test::scaled(500ms)).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::SafetyLimit);
        const auto pid = test::read_file(pid_file);
        ASSERT_FALSE(pid.empty());
        // The last character of the file is echo's newline and is cut off. A killed process that
        // nobody has waited for keeps its /proc entry as a zombie, so a missing entry shows that
        // it was reaped as well.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1))) << "killed and reaped";
    }
}

// Where the system refuses pidfd_open (a kernel before 5.3, a sandbox's system-call filter), the query is still
// waited for and its GPUs are in the sample. Each refusal in a process of its own.
TEST_F(FakeNvidiaSmi, GpusAreReadWherePidfdOpenIsRefused) {
    // The threadsafe style runs the program again for the child instead of continuing in a fork,
    // so the child also makes its own folder and script. The refusal stays with that child. Exit
    // code 2 means the filter could not be set, 1 that the GPU was not read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto smi = program("echo '0, Sandboxed GPU, 7'\n");
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        EXPECT_EXIT(
            {
                if (!test::refuse_system_call(SYS_pidfd_open, error))
                    std::_Exit(2);
                const auto gpus = get_gpu_usage_samples(smi, 60s);
                const bool read = gpus.size() == 1 && gpus[0].name == "GPU 0 (Sandboxed GPU)";
                std::fprintf(stderr, "gpus read: %d\n", read);
                std::_Exit(read ? 0 : 1);
            },
            testing::ExitedWithCode(0), "gpus read: 1");
    }
}

// Found through PATH, as the launcher runs it.
TEST_F(FakeNvidiaSmi, FirstInPath) {
    // The returned path is not needed, since the lookup has to find the script by its bare name.
    program("echo '3, Path GPU, 40'\n");
    test::TempHome home;
    // The old PATH stays behind the test's folder so that other programs are still found; home
    // puts it back at the end.
    home.set_env("PATH", dir_.path().string() + ":" + std::getenv("PATH"));
    const auto gpus = get_gpu_usage_samples(ProfilerOptions{}.gpu_program, test::SafetyLimit);
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "GPU 3 (Path GPU)");
    EXPECT_EQ(gpus[0].usage_percent, 40.0f);
}

// Takes the production timeout unscaled. The lower bound shows that the query gets its full time,
// even when its closed outputs could be mistaken for its end.
TEST(GpuQuerySlow, HangingQueryIsKilledAfterTheDefaultBound) {
    test::TempDir dir;
    for (const char* hang : {"exec sleep 60\n", "exec >&- 2>&-; exec sleep 60\n"}) {
        SCOPED_TRACE(hang);
        const auto smi = write_script(dir.path() / "nvidia-smi", hang);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(get_gpu_usage_samples(smi.string(), ProfilerTimings{}.gpu_query_timeout).empty());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, ProfilerTimings{}.gpu_query_timeout);
        EXPECT_LT(took, ProfilerTimings{}.gpu_query_timeout + 20s);  // far below the hang
    }
}

TEST(ProfilerFile, OpenAndWriteFailuresAreWarnings) {
    test::TempDir dir;
    CapturedLog log;
    // The parent folder does not exist, and appending must not create it.
    const auto missing = dir.path() / "no-folder" / ProfilerFileName;
    EXPECT_FALSE(append_sample_line(missing, "{}"));
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto file = dir.path() / ProfilerFileName;
    {
        // Lasts to the end of this block only; under it the write fails with error 27, as the
        // second expected warning says.
        const test::NoFileGrowth no_growth;
        EXPECT_FALSE(append_sample_line(file, "{}"));
    }
    // A device under the name would take every sample and keep none: it is skipped, and named once.
    std::filesystem::remove(file);
    std::filesystem::create_symlink("/dev/full", file);
    EXPECT_FALSE(append_sample_line(file, "{}"));
    // This second call must add no warning of its own: four failures in all, but three lines in
    // the expected list.
    EXPECT_FALSE(append_sample_line(file, "{}"));
    EXPECT_EQ(log.visible(),
              (std::vector<std::string>{
                  "[app_lib::system_profiler][WARN] Failed to open system profiler log at " + missing.string(),
                  "[app_lib::system_profiler][WARN] Failed to write system profiler line: File too large (os error 27)",
                  "[app_lib::system_profiler][WARN] Skipping the system profiler log \"" + file.string() +
                      "\": not a regular file (a character device)"}));
}

TEST(ProfilerFile, CreatesAppendsAndHealsFragments) {
    test::TempDir dir;
    const auto file = dir.path() / ProfilerFileName;
    // The mode of a new file depends on the process's umask, so it is set to 022 for this one
    // call; 0644 is then expected whatever the user's own setting.
    const mode_t old_mask = ::umask(022);
    EXPECT_TRUE(append_sample_line(file, "{\"a\":1}"));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(append_sample_line(file, "{\"b\":2}"));
    EXPECT_EQ(test::read_file(file), "{\"a\":1}\n{\"b\":2}\n");

    // A fragment left by an earlier failure is not glued to the next line.
    test::write_file(file, "{\"a\":1}\n{\"cpu_av");
    // The fragment stays as a line of its own: a newline goes in ahead of the new line, so only
    // the broken sample is lost to a reader.
    EXPECT_TRUE(append_sample_line(file, "{\"c\":3}"));
    EXPECT_EQ(test::read_file(file), "{\"a\":1}\n{\"cpu_av\n{\"c\":3}\n");
}

// In a child process: the file size limit cuts the line after a few bytes.
[[noreturn]] void append_under_size_limit(const std::filesystem::path& file) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file already holds 8 bytes, so a limit of 12 lets 4 bytes of the new line through before
    // the write fails. SIGXFSZ is ignored because its default action would end the process before
    // the error could be handled. The hard limit is lowered as well, and an unprivileged process
    // cannot raise that again.
    const rlimit limit{12, 12};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Must answer false and also cut the file back to its first 8 bytes.
    const bool written = append_sample_line(file, "{\"long line\":12345}");
    std::_Exit(!written && test::read_file(file) == "{\"a\":1}\n" ? 0 : 1);
}

// A real partial write: the fragment is taken back.
TEST(ProfilerFileDeathTest, PartialWriteIsTakenBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const auto file = dir.path() / ProfilerFileName;
    test::write_file(file, "{\"a\":1}\n");
    // The child runs this test from its start and so works on a file of its own; its verdict on
    // that file is the exit code.
    EXPECT_EXIT(append_under_size_limit(file), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(append_sample_line(file, "{\"b\":2}"));
    EXPECT_EQ(test::read_file(file), "{\"a\":1}\n{\"b\":2}\n");
}

TEST(ProfilerLoop, SamplesOnScheduleWithTheReadersRefreshes) {
    test::TempDir dir;
    std::mutex mutex;
    std::vector<std::string> refreshes;
    // The GPU program names a file that does not exist, so the samples have no GPUs even on a
    // machine with a real nvidia-smi.
    ProfilerOptions options{
        .timings = {.sample_period = test::scaled(100ms), .gpu_query_timeout = 1s},
        .gpu_program = (dir.path() / "no-nvidia-smi").string(),
        .make_reader =
            [&] {
                // Processors and disks stay empty, which the pattern below expects as an average
                // of 0.0 and an empty list.
                sysinfo::Snapshot s;
                s.total_memory = 4'000'000'000;
                s.available_memory = 4'000'000'000;
                s.processes = {proc(7, "game", 1.0f, 5)};
                auto reader = std::make_unique<test::FakeSystemInfo>(s);
                // Notes each refresh by name under the lock, as the profiler runs on another
                // thread than the test. The callback refers to the test's locals, which outlive
                // the loop.
                reader->on_refresh = [&](const char* what, sysinfo::Snapshot&) {
                    std::lock_guard lock{mutex};
                    refreshes.emplace_back(what);
                };
                return reader;
            },
    };
    const auto file = dir.path() / ProfilerFileName;
    {
        // Leaving the block asks the loop to stop and joins it, so nothing is written to the file
        // after that and no callback is still running.
        std::jthread loop{[&](std::stop_token stop) { run_profiler(dir.path(), options, stop); }};
        EXPECT_TRUE(test::eventually([&] { return lines_of(test::read_file(file)).size() >= 3; }));
    }
    // Read afresh after the join: the loop may have added lines since the wait saw three, and a
    // line half written then is complete now.
    const auto lines = lines_of(test::read_file(file));
    ASSERT_GE(lines.size(), 3u);
    // Only the date's shape is checked, since the loop takes the real time.
    const std::regex shape{
        R"(\{"cpu_avg_percent":0\.0,"disks":\[\],"gpus":\[\],"memory_free_bytes":4000000000,"memory_total_bytes":)"
        R"(4000000000,"memory_used_bytes":0,"top_processes_cpu":\[\{"cpu":1\.0,.*"ts":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})"};
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    std::lock_guard lock{mutex};
    ASSERT_GE(refreshes.size(), 5u);
    // One full refresh comes first, then the first sample refreshes the single parts in this
    // order. Later refreshes are not compared, as their number depends on how long the loop ran.
    EXPECT_EQ(std::vector<std::string>(refreshes.begin(), refreshes.begin() + 5),
              (std::vector<std::string>{"all", "cpu", "memory", "disks", "processes"}));
}

// Runs in a child process: the started task lives as long as its process.
TEST(ProfilerStartDeathTest, StartsOnceAndSamplesAtOnce) {
    // The refusal is logged below Info: count() sees it at any level, while visible() must stay
    // empty. One line is expected because the check comes right after the first sample, long
    // before the next is due. _Exit ends the child with the task still running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    EXPECT_EXIT(
        {
            CapturedLog log;
            start_system_profiler(dir.path());
            start_system_profiler(dir.path());
            const auto file = dir.path() / ProfilerFileName;
            // The second start is refused at once: no second task ever writes.
            const bool refused = log.count("System profiler already running") == 1;
            test::eventually([&] { return test::read_file(file).ends_with("\n"); });
            const bool one_line = lines_of(test::read_file(file)).size() == 1;
            const bool quiet = log.visible().empty();
            std::fprintf(stderr, "refused: %d, one line: %d, quiet: %d\n", refused, one_line, quiet);
            std::_Exit(refused && one_line && quiet ? 0 : 1);
        },
        testing::ExitedWithCode(0), "refused: 1, one line: 1, quiet: 1");
}

// The gap is measured between the moments the lines are seen. A late first line shortens it, which
// is why less than the period is allowed: 0.8 s late and then 0.1 s late gives 4.3 s.
TEST(ProfilerStartSlowDeathTest, SecondSampleFollowsAfterThePeriod) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    EXPECT_EXIT(
        {
            const auto file = dir.path() / ProfilerFileName;
            start_system_profiler(dir.path());
            auto wait_for_lines = [&](std::size_t n) {
                // The result is not checked here; a line that fails to come shows up in the gap,
                // since the time is taken either way.
                test::eventually([&] { return lines_of(test::read_file(file)).size() >= n; }, test::SafetyLimit, 10ms);
                return std::chrono::steady_clock::now();
            };
            const auto first = wait_for_lines(1);
            const auto second = wait_for_lines(2);
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(second - first).count();
            std::fprintf(stderr, "gap %lld ms\n", static_cast<long long>(gap));
            // The samples start on a fixed schedule 5 s apart; each line is written when its sample is taken, which
            // on a loaded machine may take a second or more: well below two periods in any case.
            std::_Exit(gap > 4'000 && gap < 8'500 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "gap");
}

}  // namespace
}  // namespace qm::profiler
