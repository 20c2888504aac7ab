// The launch-time language swap against `cp -a` of the same tree, and one scan of the process table.
//
//   build/bench/launch_bench [--swap-rounds=N] [Google Benchmark flags for the scan]
//
// Swap: a language source of 2,000 files, 200 MB in all, is swapped into "L10N" as a launch of the main edition
// does (staged copy, old sub-folders out, new ones in; the old ones are deleted in the background, timed apart);
// `cp -a` copies the same source into a new folder (the copy is removed outside the timing). The two alternate round
// by round, each round starting with the other one, after one untimed round of each; every timed step starts with
// the dirty pages written out and the source in the page cache. Each round prints its times and the load average;
// the closing lines give min / median / max. --swap-rounds=0 leaves the swap out.
// Scan: the whole process table with 2,000 extra processes alive (children that wait for a signal), under Google
// Benchmark.
//
// The trees (about 400 MB) live in one temporary folder, removed at the end, and by a helper process when the
// program is ended from outside or fails.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "game/language_lock.hpp"
#include "game_launcher/language_folders.hpp"
#include "support/temp_home.hpp"
#include "util/proc_scan.hpp"
#include "util/process.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int FileCount = 2'000;
constexpr std::size_t TreeBytes = 200'000'000;
constexpr int ExtraProcesses = 2'000;
constexpr int DefaultSwapRounds = 6;
constexpr double SwapGoal = 1.20;  // the swap may take at most this many times cp -a
// How often the wait for the background deletion looks again.
constexpr auto DeletionPoll = std::chrono::milliseconds{1};
// Removing the trees after the program has ended: tries, and the pause between two.
constexpr int RemoveAttempts = 100;
constexpr auto RemoveRetryPause = std::chrono::milliseconds{100};

// The source tree and the game folder the swap works in, under `root`.
struct LanguageTree {
    explicit LanguageTree(fs::path root) : root(std::move(root)) {
        const std::string block(TreeBytes / FileCount, 'x');
        const char* folders[] = {"ENU", "1_enu", "components"};
        for (int i = 0; i < FileCount; ++i) {
            // A few levels deep, as the client's language folders are.
            const auto path =
                source() / folders[i % 3] / fmt::format("group{:02}", i % 40) / fmt::format("f{:04}.dat", i);
            test::write_file(path, block);
        }
        fs::create_directories(install() / "L10N");
    }
    fs::path install() const { return root / "game"; }
    fs::path source() const { return install() / "!LANG_RUS"; }
    fs::path copy_target() const { return root / "cp-target"; }
    fs::path root;
};

// Removes `folder` once this program has ended, however it ends (Ctrl-C, a kill, a crash): a child waits for the end
// of a pipe whose writing end only this program holds. Called while the program has a single thread.
void remove_when_done(const fs::path& folder) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(pipe_fds[0]);  // the writing end stays open for the life of the program
        if (pid < 0)
            ::close(pipe_fds[1]);
        return;
    }
    ::close(pipe_fds[1]);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        std::signal(s, SIG_IGN);  // Ctrl-C reaches the whole process group
    char byte = 0;
    while (::read(pipe_fds[0], &byte, 1) != 0 && errno == EINTR) {
    }
    // A `cp -a` cut off with the program may still be writing for a moment.
    std::error_code ec;
    for (int attempt = 0; attempt < RemoveAttempts && fs::exists(folder, ec); ++attempt) {
        fs::remove_all(folder, ec);
        if (fs::exists(folder, ec))
            std::this_thread::sleep_for(RemoveRetryPause);
    }
    ::_exit(0);
}

double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Round {
    bool swap_first = true;
    double swap = 0;             // what a launch waits for
    double swap_and_delete = 0;  // until the old files are gone too
    double copy = 0;             // cp -a
    double load_start = 0;       // 1-minute load average
    double load_end = 0;
};

// The swap, then the wait for the background deletion of the old files (the next launch's swap would wait for it).
std::optional<std::string> time_swap(const LanguageTree& tree, Round& round) {
    const auto previous = tree.install() / ".L10N.previous";
    const auto start = std::chrono::steady_clock::now();
    std::expected<void, game_launcher::SwapError> swapped;
    {
        auto lock = game::lock_language_folders(tree.install(), {});
        if (!lock)
            return lock.error().text();
        swapped = game_launcher::swap_language_folders(*lock, tree.install(), tree.source());
    }
    round.swap = Seconds{std::chrono::steady_clock::now() - start}.count();
    if (!swapped)
        return swapped.error().text;
    while (fs::exists(previous))
        std::this_thread::sleep_for(DeletionPoll);
    (void)game::lock_language_folders(tree.install(), {});
    round.swap_and_delete = Seconds{std::chrono::steady_clock::now() - start}.count();
    return std::nullopt;
}

std::optional<std::string> time_copy(const LanguageTree& tree, Round& round) {
    const auto start = std::chrono::steady_clock::now();
    auto output = process::run({.program = "cp", .args = {"-a", tree.source().native(), tree.copy_target().native()}});
    round.copy = Seconds{std::chrono::steady_clock::now() - start}.count();
    std::error_code ec;
    fs::remove_all(tree.copy_target(), ec);
    if (!output)
        return output.error();
    if (!output->status.success())
        return "cp -a " + output->status.text() + ": " + output->err;
    return std::nullopt;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

// Alternates the two round by round; false when one of them failed.
bool compare_swap_with_copy(const LanguageTree& tree, int rounds) {
    auto step = [&](bool swap, Round& round) {
        ::sync();  // each step starts without the previous step's dirty pages
        auto failed = swap ? time_swap(tree, round) : time_copy(tree, round);
        if (failed)
            fmt::print(stderr, "{}: {}\n", swap ? "language swap" : "cp -a", *failed);
        return !failed;
    };
    // One untimed round of each: the source is in the page cache and "L10N" holds a language, as before a launch.
    Round warm_up;
    if (!step(true, warm_up) || !step(false, warm_up))
        return false;

    std::vector<Round> done;
    fmt::print("language swap against cp -a, {} files, {} MB, {} rounds (times in ms, load = 1-minute average)\n",
               FileCount, TreeBytes / 1'000'000, rounds);
    fmt::print("  round  first  swap  swap+deletion   cp -a  swap/cp   load start/end\n");
    for (int r = 0; r < rounds; ++r) {
        Round round;
        round.swap_first = r % 2 == 0;
        round.load_start = load_average();
        if (!step(round.swap_first, round) || !step(!round.swap_first, round))
            return false;
        round.load_end = load_average();
        fmt::print("  {:5}  {:>5} {:5.0f}  {:13.0f}  {:6.0f}  {:7.2f}   {:5.2f} / {:5.2f}\n", r + 1,
                   round.swap_first ? "swap" : "cp", round.swap * 1000, round.swap_and_delete * 1000, round.copy * 1000,
                   round.swap / round.copy, round.load_start, round.load_end);
        std::fflush(stdout);  // each round shows as it ends, also when the output goes to a file
        done.push_back(round);
    }
    auto of = [&](auto field) {
        std::vector<double> values;
        for (const auto& round : done)
            values.push_back(field(round));
        return spread(values);
    };
    const Spread swap = of([](const Round& r) { return r.swap * 1000; });
    const Spread with_deletion = of([](const Round& r) { return r.swap_and_delete * 1000; });
    const Spread copy = of([](const Round& r) { return r.copy * 1000; });
    const Spread ratio = of([](const Round& r) { return r.swap / r.copy; });
    const Spread deletion_ratio = of([](const Round& r) { return r.swap_and_delete / r.copy; });
    const Spread load = of([](const Round& r) { return std::max(r.load_start, r.load_end); });
    fmt::print("                                 min    median       max\n");
    fmt::print("  language swap (ms)       {:9.1f} {:9.1f} {:9.1f}\n", swap.min, swap.median, swap.max);
    fmt::print("  swap + deletion (ms)     {:9.1f} {:9.1f} {:9.1f}\n", with_deletion.min, with_deletion.median,
               with_deletion.max);
    fmt::print("  cp -a (ms)               {:9.1f} {:9.1f} {:9.1f}\n", copy.min, copy.median, copy.max);
    fmt::print("  swap / cp -a             {:9.2f} {:9.2f} {:9.2f}   goal: median at most {:.2f}, {}\n", ratio.min,
               ratio.median, ratio.max, SwapGoal, ratio.median <= SwapGoal ? "met" : "NOT met");
    fmt::print("  swap + deletion / cp -a  {:9.2f} {:9.2f} {:9.2f}\n", deletion_ratio.min, deletion_ratio.median,
               deletion_ratio.max);
    fmt::print(
        "  load                     {:9.2f} {:9.2f} {:9.2f}   the higher of each round's start and end, on {} "
        "cores\n",
        load.min, load.median, load.max, std::thread::hardware_concurrency());
    return true;
}

// Children that only wait, so the table holds that many more processes. They die with this program, also when it is
// ended by a signal.
struct Crowd {
    explicit Crowd(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close_range(3, ~0U, 0);  // nothing of the parent's stays open in a child that outlives it
                ::pause();
                ::_exit(0);
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~Crowd() {
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
    std::vector<pid_t> pids;
};

// `root` "/proc" is the system's table, which keeps its stat files open between scans (what the
// game watch and the profiler see from their second scan on); "/proc/" names the same table but
// is read the plain way, with an open, a read and a close per process (a first scan).
void BM_ProcessTableScan(benchmark::State& state, const char* root) {
    proc::raise_open_file_limit();
    Crowd crowd{ExtraProcesses};
    std::size_t seen = 0;
    for (auto _ : state) {
        auto processes = proc::scan_processes(root);
        seen = processes.size();
        benchmark::DoNotOptimize(processes);
    }
    state.counters["processes"] = static_cast<double>(seen);
}

BENCHMARK_CAPTURE(BM_ProcessTableScan, again, "/proc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessTableScan, first, "/proc/")->Unit(benchmark::kMillisecond);

// Takes --swap-rounds=N out of the arguments; nullopt when its value is not a count.
std::optional<int> take_swap_rounds(int& argc, char** argv) {
    constexpr std::string_view Flag = "--swap-rounds=";
    int rounds = DefaultSwapRounds;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with(Flag)) {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const long value = std::strtol(arg.data() + Flag.size(), &end, 10);
        if (arg.size() == Flag.size() || *end != '\0' || value < 0 || value > 1'000)
            return std::nullopt;
        rounds = static_cast<int>(value);
    }
    argc = kept;
    return rounds;
}

}  // namespace

int main(int argc, char** argv) {
    const auto rounds = take_swap_rounds(argc, argv);
    if (!rounds) {
        fmt::print(stderr, "launch_bench: --swap-rounds takes a count (0 to 1000)\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    bool swap_ok = true;
    if (*rounds > 0) {
        try {
            test::TempDir folder;
            remove_when_done(folder.path());
            swap_ok = compare_swap_with_copy(LanguageTree{folder.path()}, *rounds);
            // A swap that failed may have left its deletion of the old files running; it holds the lock meanwhile.
            (void)game::lock_language_folders(folder.path() / "game", {});
        } catch (const std::exception& e) {  // caught, so that the folder is removed on the way out
            fmt::print(stderr, "language swap: {}\n", e.what());
            swap_ok = false;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return swap_ok ? 0 : 1;
}
