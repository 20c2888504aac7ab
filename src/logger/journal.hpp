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

// The download logs in the log folder, written by the download progress monitor.
// "download_progress.jsonl": one line per object.
void append_download_progress_json(const nlohmann::json& progress);
// "download_errors.log": one line per object.
void append_download_error_json(const nlohmann::json& error);
// "download_stats.json": the whole file, replaced.
void write_download_stats_json(const nlohmann::json& stats);

}  // namespace qm::logger
