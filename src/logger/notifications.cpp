#include "logger/notifications.hpp"

#include "logger/log_collector.hpp"

namespace qm::logger {

// Minimal delivery until the collector's queue lands: straight to the page when there is one.
void send_notification_with_display(const std::string& title, const std::string& message, const std::string& type,
                                    const std::string& display) {
    auto collector = log_collector();
    if (!collector)
        return;
    (void)collector->app_handle()->emit("show_notification",
                                        {{"display", display}, {"message", message}, {"title", title}, {"type", type}});
}

void send_notification(const std::string& title, const std::string& message, const std::string& type) {
    send_notification_with_display(title, message, type, "toast");
}

void send_modal_notification(const std::string& title, const std::string& message, const std::string& type) {
    send_notification_with_display(title, message, type, "modal");
}

}  // namespace qm::logger
