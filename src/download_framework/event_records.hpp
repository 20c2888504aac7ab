#pragma once
// The five download events for the page and the error-summary element. Each record is written as
// one compact object with its keys in field order; counts are integers and percentages 32-bit
// floats in their shortest form ("33.333336", "100.0"), null when not finite.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace qm::download_framework {

// (num / den) × 100 in 32-bit floats: both operands converted first, the quotient, then the
// product. 0 when den is 0.
float percentage(std::uint64_t num, std::uint64_t den);

// A 32-bit value as the page receives it: the shortest decimal that reads back as that float.
nlohmann::ordered_json f32_page_number(float value);
// A 32-bit value as the log files and the journal hold it: widened to 64 bits.
nlohmann::json f32_wide_number(float value);

struct UpdateTextEvent {
    std::string game_id;
    std::uint64_t progress = 0;
    std::string file_path;
    std::uint64_t worker_id = 0;
    std::uint64_t file_total_bytes = 0;
    std::uint64_t file_downloaded_bytes = 0;
    std::uint64_t session_total_bytes = 0;
    std::uint64_t session_downloaded_bytes = 0;

    nlohmann::ordered_json to_json() const;
};

struct ProgressEvent {
    std::string game_id;
    float progress = 0;

    nlohmann::ordered_json to_json() const;
};

struct DownloadStatsEvent {
    std::string game_id;
    std::uint64_t total_files = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t remaining_files = 0;
    float success_rate = 0;
    float failure_rate = 0;
    float overall_progress = 0;

    nlohmann::ordered_json to_json() const;
};

struct ErrorReasonSummary {
    std::string reason;
    std::uint64_t count = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const ErrorReasonSummary&) const = default;
};

struct DownloadSummaryEvent {
    std::string game_id;
    std::uint64_t total_files = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t remaining_files = 0;
    float success_rate = 0;
    float failure_rate = 0;
    float overall_progress = 100.0F;
    std::uint64_t non_downloadable_skipped = 0;
    std::uint64_t ignored_files = 0;
    std::uint64_t skipped_missing_id = 0;
    std::vector<ErrorReasonSummary> error_reasons;

    nlohmann::ordered_json to_json() const;
};

struct DownloadErrorEvent {
    std::string game_id;
    std::uint64_t failed_files = 0;
    std::uint64_t total_files = 0;
    std::string message;

    // The record with its standard message.
    static DownloadErrorEvent make(std::string game_id, std::uint64_t failed_files, std::uint64_t total_files);
    nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view UpdateTextEventName = "updateTextEvent";
inline constexpr std::string_view ProgressEventName = "updateEvent";
inline constexpr std::string_view DownloadStatsEventName = "downloadStatsEvent";
inline constexpr std::string_view DownloadSummaryEventName = "downloadSummaryEvent";
inline constexpr std::string_view DownloadErrorEventName = "downloadError";

// Where the download events go: the application's windows, or a test's recorder.
using EventEmitter = std::function<shell::Status(std::string_view event, const nlohmann::ordered_json& payload)>;

// Emits through the application handle (an error when it is not set yet).
EventEmitter app_event_emitter();

}  // namespace qm::download_framework
