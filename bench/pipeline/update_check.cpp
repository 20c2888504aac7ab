// The folder check of an update, timed: the launcher's planning (listing, comparing by path and size, and the SHA-1 of
// every file found with the manifest's size) of an installed game against a manifest of another version, without the
// fixed pause that follows it. The launcher's half of update_check.py, which runs it beside sha1sum.
//
//   pipeline-update-check INSTALL_DIR MANIFEST INSTALLED_VERSION MANIFEST_VERSION
//
// MANIFEST is the game's manifest in the launcher's format; its version is replaced by MANIFEST_VERSION. Prints the
// planning's wall time in seconds and the counts of kept and of prepared files on standard output, the planning's log
// lines on standard error; exits 1 when the planning fails or when it is not a no-op (every file kept).
#include <chrono>
#include <cstdio>
#include <string>

#include "download/planning.hpp"
#include "logger/log.hpp"
#include "util/regular_file.hpp"

namespace dl = qm::download;

namespace {

// A manifest of a few thousand files takes a few hundred kilobytes.
constexpr std::uint64_t ManifestMaxBytes = 64ULL * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pipeline-update-check INSTALL_DIR MANIFEST INSTALLED_VERSION MANIFEST_VERSION\n");
        return 2;
    }
    const std::string install_dir = argv[1];
    auto body = qm::read_regular_file(argv[2], ManifestMaxBytes);
    if (!body) {
        std::fprintf(stderr, "pipeline-update-check: %s: %s\n", argv[2], body.error().text().c_str());
        return 1;
    }
    auto manifest = dl::read_manifest(*body);
    if (!manifest) {
        std::fprintf(stderr, "pipeline-update-check: %s: %s\n", argv[2], manifest.error().c_str());
        return 1;
    }
    const dl::VersionChange versions{argv[3], argv[4]};
    std::vector<dl::MetaFile> files = std::move(*manifest).into_files();
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files)
        paths.push_back(f.game_path);
    qm::log::configure({.min_level = qm::log::Level::Info, .stdout_fd = 2});

    const auto ctx = qm::LogContext::make("Download").with_operation("PrepareDownload");
    const auto start = std::chrono::steady_clock::now();
    auto plan = dl::plan_download("zerith", install_dir, ctx, files, std::move(paths),
                                  {.settle_pause = std::chrono::milliseconds{0}}, nullptr, versions);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    if (!plan) {
        std::fprintf(stderr, "pipeline-update-check: %s\n", plan.error().text.c_str());
        return 1;
    }
    std::printf("%.6f %llu %zu\n", wall.count(), static_cast<unsigned long long>(plan->kept_count),
                plan->prepared.size());
    if (plan->kept_count != files.size() || !plan->prepared.empty()) {
        std::fprintf(stderr, "pipeline-update-check: not a no-op: %llu of %zu files kept, %zu to download\n",
                     static_cast<unsigned long long>(plan->kept_count), files.size(), plan->prepared.size());
        return 1;
    }
    return 0;
}
