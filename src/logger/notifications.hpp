#pragma once
// User notifications: every one goes through the log collector to the page ("show_notification").
#include <string>

namespace qm::logger {

void send_notification_with_display(const std::string& title, const std::string& message, const std::string& type,
                                    const std::string& display);
// display "toast"
void send_notification(const std::string& title, const std::string& message, const std::string& type);
// display "modal"
void send_modal_notification(const std::string& title, const std::string& message, const std::string& type);

}  // namespace qm::logger
