#pragma once
// The one log collector of the process: owns the log folder, the critical-log lock and the
// delivery of notifications to the page (held back until the page says it listens).
#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/log_context.hpp"
#include "runtime/once_cell.hpp"
#include "shell/shell.hpp"

namespace qm::logger {

// Notifications made before the page is ready; the oldest goes when a new one arrives.
inline constexpr std::size_t PendingNotificationLimit = 50;

class LogCollector {
public:
    // Resolves the log folder through the application's paths and creates it when missing.
    // Fails with the text start-up prints before exiting.
    static std::expected<std::shared_ptr<LogCollector>, std::string> create(shell::AppHandle app);

    LogCollector(shell::AppHandle app, std::filesystem::path logs_dir);

    const shell::AppHandle& app_handle() const { return app_handle_; }
    const std::filesystem::path& logs_dir() const { return logs_dir_; }
    // Held by a critical-log write from start to end. Lock order: this one, then the queue's.
    std::mutex& critical_logs() const { return *critical_logs_; }
    bool frontend_ready() const { return frontend_ready_->load(); }

    // Builds a notification record and sends it ("show_notification"), or queues it while the
    // page is not ready. Never fails.
    void send_notification_with_display(const std::string& title, const std::string& message, const std::string& type,
                                        const std::string& display) const;
    // Marks the page ready and sends everything queued, oldest first.
    void mark_frontend_ready_and_flush() const;
    // Logs one line at the level the text names; errors and warnings also raise a toast.
    void log_with_notification(const std::string& level, const std::string& message,
                               const std::optional<LogContext>& context) const;

private:
    struct Queue {
        std::mutex mutex;
        std::deque<nlohmann::json> records;
    };

    shell::AppHandle app_handle_;
    std::filesystem::path logs_dir_;
    std::shared_ptr<std::mutex> critical_logs_;
    std::shared_ptr<std::atomic<bool>> frontend_ready_;
    std::shared_ptr<Queue> pending_notifications_;
};

// The notification record: {display, id, message, timestamp, title, type}, keys ascending.
nlohmann::json make_notification_record(const std::string& title, const std::string& message, const std::string& type,
                                        const std::string& display);

inline rt::OnceCell<std::shared_ptr<LogCollector>> LOG_COLLECTOR;

inline std::shared_ptr<LogCollector> log_collector() {
    const auto* c = LOG_COLLECTOR.get();
    return c ? *c : nullptr;
}

}  // namespace qm::logger
