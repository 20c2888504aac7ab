#pragma once
// The event journal ("event_log.jsonl") and the critical log.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/log_context.hpp"

namespace qm::logger {

// Appends {"event", "payload", "ts"} as one line. Never fails its caller.
void log_event(const std::string& event, const nlohmann::json& payload);
// Writes a critical-log line and raises an error toast titled "Critical Error".
void log_critical_error(const std::string& message, const std::optional<LogContext>& context = std::nullopt);

}  // namespace qm::logger
