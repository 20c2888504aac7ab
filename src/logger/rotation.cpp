/*
 * Keeps the launcher log from growing across starts by renaming it to a numbered backup once it is
 * over the threshold. The task finds the folder through the collector, and rotate_logs shifts the
 * older backups before it moves the current log.
 */
#include "logger/rotation.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/log_target.hpp"
#include "runtime/runtime.hpp"
#include "util/os_error.hpp"

namespace qm::logger {
namespace {

std::filesystem::path backup_path(const std::filesystem::path& dir, int n) {
    return dir / ("zerith_launcher." + std::to_string(n) + ".log");
}

// Any stat failure counts as missing, not only an absent file.
bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces an existing target, which is how the oldest backup disappears.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(last_os_error_text());
    return {};
}

}  // namespace

std::expected<void, std::string> rotate_logs(const std::filesystem::path& logs_dir) {
    const auto current = logs_dir / "zerith_launcher.log";
    if (!path_exists(current))
        return {};
    struct stat st {};
    // The file can vanish after the check above, so this call can still fail.
    if (::stat(current.c_str(), &st) != 0)
        return std::unexpected(last_os_error_text());
    if (static_cast<std::uint64_t>(st.st_size) <= RotationThresholdBytes)
        return {};
    // Goes from the highest number down, 4 to 5, then 3 to 4, 2 to 3 and 1 to 2, so each target
    // has already been moved away. Counting up would overwrite backups not yet shifted.
    for (int n = RotationBackupCount - 1; n >= 1; --n) {
        const auto from = backup_path(logs_dir, n);
        if (!path_exists(from))
            continue;
        if (auto r = rename_file(from, backup_path(logs_dir, n + 1)); !r)
            log::error(Target, "Failed to rotate log file {}: {}", from.native(), r.error());
    }
    const auto first = backup_path(logs_dir, 1);
    if (auto r = rename_file(current, first); !r)
        log::error(Target, "Failed to create backup log: {}", r.error());
    else
        log::info(Target, "Rotated log file to {}", first.native());
    return {};
}

void start_log_rotation_task() {
    rt::spawn([] {
        // Looked up when the task runs; without a collector there is no folder to work on, and no
        // rotation takes place.
        auto collector = log_collector();
        if (!collector)
            return;
        if (auto r = rotate_logs(collector->logs_dir()); !r)
            log::error("app_lib", "Failed to rotate logs: {}", r.error());
    });
}

}  // namespace qm::logger
