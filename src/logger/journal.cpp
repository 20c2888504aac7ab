#include "logger/journal.hpp"

#include "logger/log.hpp"

namespace qm::logger {

// Placeholders until the journal files land: the text reaches the log at least.
void log_event(const std::string& event, const nlohmann::json& payload) {
    log::debug("app_lib::logger", "event {} {}", event,
               payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void log_critical_error(const std::string& message, const std::optional<LogContext>& context) {
    log::error("app_lib::logger", "{}{}", context ? context->text() + " " : std::string{}, message);
}

void append_download_progress_json(const nlohmann::json&) {}
void append_download_error_json(const nlohmann::json&) {}
void write_download_stats_json(const nlohmann::json&) {}

}  // namespace qm::logger
