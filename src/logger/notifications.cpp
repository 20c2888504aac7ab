/*
 * Lets other code raise a notification without holding the collector: the toast and modal forms
 * fix the display and pass through the general one.
 */
#include "logger/notifications.hpp"

#include "logger/log_collector.hpp"

namespace qm::logger {

void send_notification_with_display(const std::string& title, const std::string& message, const std::string& type,
                                    const std::string& display) {
    // Without a collector the notification is dropped, and the caller is not told.
    if (auto collector = log_collector())
        collector->send_notification_with_display(title, message, type, display);
}

void send_notification(const std::string& title, const std::string& message, const std::string& type) {
    send_notification_with_display(title, message, type, "toast");
}

void send_modal_notification(const std::string& title, const std::string& message, const std::string& type) {
    send_notification_with_display(title, message, type, "modal");
}

}  // namespace qm::logger
