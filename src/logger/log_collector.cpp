/*
 * Carries notifications to the page and mirrors log lines as toasts. A notification becomes a JSON
 * record, which is queued until the page is marked ready and emitted directly from then on. The
 * queue's mutex guards both the records and the switch to ready, so no record is stranded between
 * the two paths. A failed emit is logged and its record is dropped, not queued again.
 */
#include "logger/log_collector.hpp"

#include "logger/local_time.hpp"
#include "logger/log.hpp"
#include "logger/log_target.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace qm::logger {
namespace {

constexpr std::string_view NotificationEvent = "show_notification";

}  // namespace

std::expected<std::shared_ptr<LogCollector>, std::string> LogCollector::create(shell::AppHandle app) {
    std::filesystem::path dir = app->log_dir();
    if (dir.empty())
        return std::unexpected("Failed to get app log dir");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected("Failed to create logs directory: " + os_error_text(ec));
    }
    return std::make_shared<LogCollector>(std::move(app), std::move(dir));
}

// Takes the folder as given; only create() checks that it exists or makes it.
LogCollector::LogCollector(shell::AppHandle app, std::filesystem::path logs_dir)
    : app_handle_(std::move(app)),
      logs_dir_(std::move(logs_dir)),
      critical_logs_(std::make_shared<std::mutex>()),
      frontend_ready_(std::make_shared<std::atomic<bool>>(false)),
      pending_notifications_(std::make_shared<Queue>()) {}

// Id and timestamp are set here, so a queued record shows when it was made, not when it was sent.
nlohmann::json make_notification_record(const std::string& title, const std::string& message, const std::string& type,
                                        const std::string& display) {
    // Texts from the page or from file names may carry invalid UTF-8; the page gets U+FFFD.
    return nlohmann::json{{"display", utf8_lossy(display)}, {"id", new_uuid_v4()},
                          {"message", utf8_lossy(message)}, {"timestamp", local_timestamp_now()},
                          {"title", utf8_lossy(title)},     {"type", utf8_lossy(type)}};
}

void LogCollector::send_notification_with_display(const std::string& title, const std::string& message,
                                                  const std::string& type, const std::string& display) const {
    nlohmann::json record = make_notification_record(title, message, type, display);
    {
        std::lock_guard lock{pending_notifications_->mutex};
        // Tested under the lock: otherwise the flush could run between the test and the push,
        // leaving the record in a queue already emptied.
        if (!frontend_ready_->load()) {
            auto& records = pending_notifications_->records;
            // With 50 records waiting, the 51st pushes out the first and the size stays 50.
            if (records.size() >= PendingNotificationLimit)
                records.pop_front();
            records.push_back(std::move(record));
            return;
        }
    }
    if (auto r = app_handle_->emit(NotificationEvent, record); !r)
        log::error(Target, "Failed to emit notification: {}", r.error());
}

void LogCollector::mark_frontend_ready_and_flush() const {
    // Held through the whole loop, so a notification made meanwhile waits and follows the queued
    // ones. The mutex is not recursive: emitting must not lead back into sending on this thread.
    std::lock_guard lock{pending_notifications_->mutex};
    frontend_ready_->store(true);
    std::deque<nlohmann::json> records;
    records.swap(pending_notifications_->records);
    for (const auto& record : records) {
        if (auto r = app_handle_->emit(NotificationEvent, record); !r)
            log::error(Target, "Failed to emit queued notification: {}", r.error());
    }
}

void LogCollector::log_with_notification(const std::string& level, const std::string& message,
                                         const std::optional<LogContext>& context) const {
    // Without a context the line still starts with the space.
    const std::string line = (context ? context->text() : std::string{}) + " " + message;
    if (level == "error") {
        log::error(Target, "{}", line);
        send_notification_with_display("Error", message, "error", "toast");
    } else if (level == "warn") {
        log::warn(Target, "{}", line);
        send_notification_with_display("Warning", message, "warning", "toast");
    } else if (level == "info") {
        log::info(Target, "{}", line);
    } else {
        // Any other level text, "warning" or "Error" included, ends up here and raises no toast.
        log::debug(Target, "{}", line);
    }
}

}  // namespace qm::logger
