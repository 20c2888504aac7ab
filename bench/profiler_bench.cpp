// The cost of one profiler sample on a machine with many processes, and the peak memory of a
// diagnostics archive over large journals.
//
//   build/bench/profiler_bench
//
// Sample: a fake /proc tree of 500 or 2,000 processes read by the Linux reader (the full sample:
// refreshes, ranking, JSON line), and the same with the machine's real /proc for comparison.
// Diagnostics: each run builds the archive in a child process and reports the child's peak
// resident memory (peak_rss_MiB, zip included) for 0 and 200 MB of journals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fixtures/fake_proc_tree.hpp"
#include "logger/diagnostics.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "system_profiler/profiler.hpp"
#include "util/proc_scan.hpp"

namespace {

using namespace qm;

struct FakeMachine {
    explicit FakeMachine(int processes) {
        test::write_fake_system_files(dir.path(), 8);
        test::write_file(dir.path() / "self/mounts", "/dev/root / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = 1000 + i;
            test::write_fake_process(
                dir.path(), {.pid = pid,
                             // Every tenth name is cut by the kernel, so its command line is read too.
                             .comm = i % 10 == 0 ? fmt::format("long-prog-{:05}", i) : fmt::format("proc-{}", i),
                             .utime = static_cast<std::uint64_t>(i * 7 % 1000),
                             .stime = 3,
                             .start_ticks = 100,
                             .vsize = 100'000'000,
                             .rss_pages = static_cast<std::uint64_t>(i * 13 % 5000),
                             .cmdline = fmt::format("/usr/lib/long-prog-{:05}-with-a-long-name", i) + '\0'});
        }
    }
    test::TempDir dir;
};

profiler::ProfilerOptions bench_options() {
    // No GPU program on this path: what a machine without nvidia-smi pays.
    return {.gpu_program = "qm-bench-no-such-program"};
}

void BM_ProfilerSampleFakeProc(benchmark::State& state) {
    FakeMachine machine{static_cast<int>(state.range(0))};
    auto reader = sysinfo::create_system_info({.proc_root = machine.dir.path(), .os_release = "/etc/os-release"});
    reader->refresh_all();
    const auto options = bench_options();
    for (auto _ : state) {
        auto line = profiler::take_sample(*reader, options).dump();
        benchmark::DoNotOptimize(line);
    }
    state.counters["processes"] = static_cast<double>(reader->snapshot().processes.size());
}
BENCHMARK(BM_ProfilerSampleFakeProc)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ProfilerSampleRealProc(benchmark::State& state) {
    auto reader = sysinfo::create_system_info();
    reader->refresh_all();
    const auto options = bench_options();
    for (auto _ : state) {
        auto line = profiler::take_sample(*reader, options).dump();
        benchmark::DoNotOptimize(line);
    }
    state.counters["processes"] = static_cast<double>(reader->snapshot().processes.size());
}
BENCHMARK(BM_ProfilerSampleRealProc)->Unit(benchmark::kMillisecond);

// The process table alone.
void BM_ScanProcesses(benchmark::State& state) {
    FakeMachine machine{static_cast<int>(state.range(0))};
    for (auto _ : state) {
        auto list = proc::scan_processes(machine.dir.path());
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ScanProcesses)->Arg(2000)->Unit(benchmark::kMillisecond);

// The floor: open, read and close every stat file of the tree, nothing else.
void BM_RawStatReads(benchmark::State& state) {
    FakeMachine machine{static_cast<int>(state.range(0))};
    std::vector<std::string> paths;
    for (int i = 0; i < state.range(0); ++i)
        paths.push_back((machine.dir.path() / std::to_string(1000 + i) / "stat").string());
    char buffer[1024];
    for (auto _ : state) {
        for (const auto& p : paths) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
            ::close(fd);
        }
    }
}
BENCHMARK(BM_RawStatReads)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ScanRealProc(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto list = proc::scan_processes();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanRealProc)->Unit(benchmark::kMillisecond);

// Ranking and JSON alone, from fixed reader values.
void BM_ProfilerBuildSample(benchmark::State& state) {
    sysinfo::Snapshot s;
    s.total_memory = 16ull << 30;
    s.cpus.resize(8);
    for (int i = 0; i < state.range(0); ++i)
        s.processes.push_back({.pid = static_cast<std::uint32_t>(i),
                               .name = "proc",
                               .cpu_usage = static_cast<float>(i % 97),
                               .memory = static_cast<std::uint64_t>(i % 1013) << 20});
    for (auto _ : state) {
        auto line = profiler::build_sample(s, {}, "2025-01-01 00:00:00").dump();
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_ProfilerBuildSample)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

void write_journal(const std::filesystem::path& path, std::uint64_t bytes, const char* kind) {
    std::string chunk;
    for (int i = 0; chunk.size() < (1 << 20); ++i)
        chunk += fmt::format(
            "{{\"{}\":{},\"file\":\"data/file_{:06}.bin\",\"speed\":123456,\"ts\":\"2025-01-01 "
            "00:00:00\"}}\n",
            kind, i, i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::uint64_t written = 0; written < bytes; written += chunk.size())
        (void)::write(fd, chunk.data(), chunk.size());
    ::close(fd);
}

void BM_GenerateDiagnostics(benchmark::State& state) {
    test::TempDir logs;
    const std::uint64_t journal_bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    write_journal(logs.path() / "download_progress.jsonl", journal_bytes / 2, "downloaded");
    write_journal(logs.path() / "system_profiler.jsonl", journal_bytes / 2, "cpu_avg_percent");
    test::write_file(logs.path() / "QuillMar Launcher.log", std::string(39'000, 'x') + "\n");
    auto shell = std::make_shared<test::FakeShell>(logs.path());
    const logger::LogCollector collector{shell, logs.path()};
    std::time_t stamp = 1'700'000'000;

    long peak_kib = 0;
    for (auto _ : state) {
        const std::time_t now = stamp++;
        const pid_t child = ::fork();
        if (child == 0) {
            auto r = logger::prepare_diagnostics_package(collector, {.clock = [now] { return now; }});
            std::_Exit(r ? 0 : 1);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the package failed");
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    state.counters["journals_MiB"] = static_cast<double>(state.range(0));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_GenerateDiagnostics)->Arg(0)->Arg(20)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
