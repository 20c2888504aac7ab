// The launch-time language swap against `cp -a` of the same tree, and one scan of the process table.
//
//   build/bench/launch_bench
//
// Swap: a language source of 2,000 files, 200 MB in all, is swapped into "L10N" as a launch of the main edition
// does (staged copy, old sub-folders out, new ones in; the old ones are deleted in the background, timed apart);
// `cp -a` copies the same source into a new folder (the copy is removed outside the timing). The closing lines give
// the ratio of the means.
// Scan: the whole process table with 2,000 extra processes alive (children that wait for a signal).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "game_launcher/language_folders.hpp"
#include "support/temp_home.hpp"
#include "util/proc_scan.hpp"
#include "util/process.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;

constexpr int FileCount = 2'000;
constexpr std::size_t TreeBytes = 200'000'000;
constexpr int ExtraProcesses = 2'000;

// One tree for both benchmarks, made once.
struct LanguageTree {
    LanguageTree() {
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
    fs::path install() const { return dir.path() / "game"; }
    fs::path source() const { return install() / "!LANG_RUS"; }
    test::TempDir dir;
};

LanguageTree& tree() {
    static LanguageTree* t = new LanguageTree();
    return *t;
}

struct Totals {
    double seconds = 0;
    int runs = 0;
    double mean() const { return runs ? seconds / runs : 0; }
};
Totals swap_totals, swap_and_delete_totals, copy_totals;

void BM_LanguageSwap(benchmark::State& state) {
    auto& t = tree();
    const auto previous = t.install() / ".L10N.previous";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::expected<void, game_launcher::SwapError> swapped;
        {
            std::lock_guard lock{game_launcher::language_folders_mutex()};
            swapped = game_launcher::swap_language_folders(t.install(), t.source());
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!swapped) {
            state.SkipWithError(swapped.error().text.c_str());
            return;
        }
        // The old files go in the background; the next launch's swap would wait for that.
        while (fs::exists(previous))
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        { std::lock_guard lock{game_launcher::language_folders_mutex()}; }
        const std::chrono::duration<double> with_deletion = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        swap_totals.seconds += took.count();
        swap_and_delete_totals.seconds += with_deletion.count();
        ++swap_totals.runs;
        ++swap_and_delete_totals.runs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TreeBytes));
}

void BM_CopyWithCpA(benchmark::State& state) {
    auto& t = tree();
    const auto target = t.dir.path() / "cp-target";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto output = process::run({.program = "cp", .args = {"-a", t.source().native(), target.native()}});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!output || !output->status.success()) {
            state.SkipWithError("cp -a failed");
            return;
        }
        state.SetIterationTime(took.count());
        copy_totals.seconds += took.count();
        ++copy_totals.runs;
        fs::remove_all(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TreeBytes));
}

// Children that only wait, so the table holds that many more processes.
struct Crowd {
    explicit Crowd(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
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

BENCHMARK(BM_LanguageSwap)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWithCpA)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessTableScan, again, "/proc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessTableScan, first, "/proc/")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (swap_totals.runs && copy_totals.runs)
        fmt::print(
            "language swap (what a launch waits for): {:.1f} ms, cp -a: {:.1f} ms, ratio {:.2f} (goal: at most "
            "1.20)\nlanguage swap with the deletion of the old files: {:.1f} ms, ratio {:.2f}\n",
            swap_totals.mean() * 1000, copy_totals.mean() * 1000, swap_totals.mean() / copy_totals.mean(),
            swap_and_delete_totals.mean() * 1000, swap_and_delete_totals.mean() / copy_totals.mean());
    return 0;
}
