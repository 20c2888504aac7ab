// No-op download plan (stages 4 to 6 without the fixed pause) of a complete game folder against
// its manifest, at 5,000, 10,000 and 20,000 files. Goal: under 300 ms at 20,000 files, growing
// linearly with the file count.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "app/cells.hpp"
#include "download/planning.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qm::download::MetaFile;

struct Tree {
    qm::test::TempDir dir;
    std::vector<MetaFile> files;
    std::vector<std::string> paths;
};

// One complete tree per size, built once: 50 files per folder, folders two levels deep.
const Tree& tree_of(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<Tree>> trees;
    auto& slot = trees[count];
    if (slot)
        return *slot;
    slot = std::make_unique<Tree>();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = fmt::format("Data{:02}/Pack{:03}/file_{:06}.pak", i / 5000, (i / 50) % 100, i);
        const std::string content = fmt::format("{:0{}}", i, 16 + i % 7);
        const fs::path target = slot->dir.path() / path;
        fs::create_directories(target.parent_path());
        qm::test::write_file(target, content);
        slot->files.push_back(
            MetaFile{fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i), std::string(40, 'a'), content.size(), path});
        slot->paths.push_back(path);
    }
    return *slot;
}

void BM_NoOpPlan(benchmark::State& state) {
    static const bool handle_set = [] {
        qm::app::APP_HANDLE.set(std::make_shared<qm::test::FakeShell>());
        return true;
    }();
    (void)handle_set;
    const Tree& tree = tree_of(static_cast<std::size_t>(state.range(0)));
    const auto ctx = qm::LogContext::make("Download").with_operation("PrepareDownload");
    for (auto _ : state) {
        // A repair of the recorded version: the files are compared by path and size.
        auto plan = qm::download::plan_download("zerith", tree.dir.path().string(), ctx, tree.files, tree.paths,
                                                {.settle_pause = std::chrono::milliseconds{0}}, nullptr,
                                                qm::download::VersionChange{"1.0.0", "1.0.0"});
        if (!plan || !plan->prepared.empty() || plan->kept_count != tree.files.size())
            state.SkipWithError("the plan was not a no-op");
        benchmark::DoNotOptimize(plan);
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_NoOpPlan)->Arg(5'000)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
