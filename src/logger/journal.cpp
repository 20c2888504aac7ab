#include "logger/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logger/local_time.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/log_target.hpp"
#include "logger/notifications.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::logger {
namespace {

constexpr mode_t NewFileMode = 0666;  // less the umask

std::string compact_line(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

UniqueFd open_for_append(const std::filesystem::path& path) {
    return UniqueFd{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, NewFileMode)};
}

void append_line(const std::filesystem::path& path, const nlohmann::json& value, std::string_view open_failed,
                 std::string_view write_failed) {
    const std::string line = compact_line(value);
    UniqueFd fd = open_for_append(path);
    if (!fd) {
        log::error(Target, "{}", open_failed);
        return;
    }
    if (auto r = write_all(fd.get(), line); !r)
        log::error(Target, "{}{}", write_failed, r.error());
}

}  // namespace

void log_event(const std::string& event, const nlohmann::json& payload) {
    auto collector = log_collector();
    if (!collector)
        return;
    const nlohmann::json record{{"event", utf8_lossy(event)}, {"payload", payload}, {"ts", local_timestamp_now()}};
    append_line(collector->logs_dir() / "event_log.jsonl", record, "Failed to open event log for append",
                "Failed to append event log: ");
}

void log_critical_error(const std::string& message, const std::optional<LogContext>& context) {
    auto collector = log_collector();
    if (!collector)
        return;
    std::lock_guard lock{collector->critical_logs()};
    std::string line = fmt::format("[{}] [ERROR]", local_timestamp_now());
    if (context) {
        line += ' ';
        line += context->text();
    }
    line += ' ';
    line += message;
    line += '\n';
    line = utf8_lossy(line);
    // The critical log stays silent about its own failures: the notification below still tells
    // the user.
    if (UniqueFd fd = open_for_append(collector->logs_dir() / "zerith_launcher_critical.log"))
        (void)write_all(fd.get(), line);
    collector->send_notification_with_display("Critical Error", message, "error", "toast");
}

void append_download_progress_json(const nlohmann::json& progress) {
    if (auto collector = log_collector())
        append_line(collector->logs_dir() / "download_progress.jsonl", progress,
                    "Failed to open download progress log for append", "Failed to append download progress: ");
}

void append_download_error_json(const nlohmann::json& error) {
    if (auto collector = log_collector())
        append_line(collector->logs_dir() / "download_errors.log", error,
                    "Failed to open download errors log for append", "Failed to append download error: ");
}

void write_download_stats_json(const nlohmann::json& stats) {
    auto collector = log_collector();
    if (!collector)
        return;
    const std::string text = stats.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto path = collector->logs_dir() / "download_stats.json";
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NewFileMode)};
    if (!fd) {
        log::error(Target, "Failed to write download stats: {}", last_os_error_text());
        return;
    }
    if (auto r = write_all(fd.get(), text); !r)
        log::error(Target, "Failed to write download stats: {}", r.error());
}

}  // namespace qm::logger
