#pragma once
// The four text extracts of the diagnostics archive, made for support staff from the log folder:
// the download engine's log lines, the install command's log lines, the progress journal and
// the whole application logs. Sources are streamed: memory does not grow with their size, and only regular files are
// read, up to the size they had when they were opened.
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::logger {

struct ExtractSettings {
    std::filesystem::path logs_dir;
    // The launcher's own log file (the product name + ".log"), read by the full-log extract
    // after the older names; empty when unknown.
    std::string main_log_name;
    // The clock of the "Generated at" lines; the system clock when empty.
    std::function<std::time_t()> clock;
    // Told of each source left out because it is not a regular file, with the reason.
    std::function<void(const std::filesystem::path& source, const std::string& reason)> on_skipped;
};

// Each writes its file into `target_dir` (replacing one of that name) and answers the display
// text of the I/O error that ended it; a partly written file then stays.
std::expected<void, std::string> extract_download_framework_logs(const ExtractSettings& settings,
                                                                 const std::filesystem::path& target_dir);
std::expected<void, std::string> extract_download_manager_logs(const ExtractSettings& settings,
                                                               const std::filesystem::path& target_dir);
std::expected<void, std::string> extract_download_progress_logs(const ExtractSettings& settings,
                                                                const std::filesystem::path& target_dir);
std::expected<void, std::string> extract_full_application_logs(const ExtractSettings& settings,
                                                               const std::filesystem::path& target_dir);

}  // namespace qm::logger
