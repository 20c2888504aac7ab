#include "logger/journal.hpp"

#include <fmt/format.h>

#include "logger/local_time.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/log_target.hpp"
#include "logger/notifications.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::logger {
namespace {

constexpr mode_t NewFileMode = 0666;  // less the umask

std::string compact_line(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The journal files found not to be regular files.
OddFileNotes& odd_files() {
    static auto* files = new OddFileNotes();  // leaked: journal lines may be written during static destruction
    return *files;
}

// Opens a journal file of the log folder without blocking, and only when it is a regular file (or missing, then it
// is made): a named pipe there would hold every command that records an event, a device would take lines without
// end. Such a file is skipped with one warning (unless `quiet`), and the caller goes on. Answers the open file, an
// empty one for a skipped file, or the error's text.
std::expected<UniqueFd, std::string> open_journal_file(const std::filesystem::path& path, const WriteOptions& how,
                                                       bool quiet) {
    auto fd = open_regular_file_for_writing(path, how);
    if (fd) {
        odd_files().written(path);
        return std::move(*fd);
    }
    if (fd.error().kind() != FileCheckError::Kind::NotRegular)
        return std::unexpected(fd.error().text());
    if (!quiet && odd_files().first_meeting(path))
        log::warn(Target, "Skipping the journal file {}: {}", quote_debug(path.native()), fd.error().text());
    return UniqueFd{};
}

constexpr WriteOptions AppendLines{.append = true, .mode = NewFileMode};

void append_line(const std::filesystem::path& path, const nlohmann::json& value, std::string_view open_failed,
                 std::string_view write_failed) {
    const std::string line = compact_line(value);
    auto fd = open_journal_file(path, AppendLines, false);
    if (!fd) {
        log::error(Target, "{}", open_failed);
        return;
    }
    if (!*fd)
        return;  // not a regular file: skipped
    if (auto r = write_all(fd->get(), line); !r)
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
    std::string record;
    if (context) {
        record += ' ';
        record += context->text();
    }
    record += ' ';
    record += message;
    // One record, one line: a path or a text from outside never starts a line of its own.
    // Bytes that are not UTF-8 show as U+FFFD here, a stray C1 byte too: they are replaced before controls are escaped.
    const std::string line =
        fmt::format("[{}] [ERROR]", local_timestamp_now()) + log::escape_controls(utf8_lossy(record)) + '\n';
    // The critical log stays silent about its own failures, a file of the wrong kind under its name included: the
    // notification below still tells the user.
    if (auto fd = open_journal_file(collector->logs_dir() / "zerith_launcher_critical.log", AppendLines, true);
        fd && *fd)
        (void)write_all(fd->get(), line);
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
    auto fd = open_journal_file(path, {.truncate = true, .mode = NewFileMode}, false);
    if (!fd) {
        log::error(Target, "Failed to write download stats: {}", fd.error());
        return;
    }
    if (!*fd)
        return;  // not a regular file: skipped
    if (auto r = write_all(fd->get(), text); !r)
        log::error(Target, "Failed to write download stats: {}", r.error());
}

}  // namespace qm::logger
