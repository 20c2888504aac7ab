/*
 * Turns the download records into ordered JSON payloads and supplies the emitter that carries them
 * to the application. Percentages start in percentage() as 32-bit floats and pass through
 * f32_page_number() when a record's to_json() builds its object. Keys appear in the order they are
 * assigned, so moving an assignment changes the text sent. The records hold plain values and share
 * no state; the emitter takes an event name and a finished payload.
 */
#include "download_framework/event_records.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/cells.hpp"

namespace qm::download_framework {

using ojson = nlohmann::ordered_json;

float percentage(std::uint64_t num, std::uint64_t den) {
    // Without this, 0 / 0 would give NaN, which f32_page_number() turns into null.
    if (den == 0)
        return 0.0F;
    const float quotient = static_cast<float>(num) / static_cast<float>(den);
    // Dividing first decides the last digit: 1 of 3 gives 0.33333334, then 33.333336, while 100 /
    // 3 in floats would give 33.333332.
    return quotient * 100.0F;
}

ojson f32_page_number(float value) {
    if (!std::isfinite(value))
        return nullptr;
    // The JSON writer works on doubles. The double nearest to the float's shortest decimal text
    // has that same text as its own shortest form, so the page receives "33.333336", not the
    // widened "33.333335876464844".
    char shortest[64];
    // 64 characters hold the shortest text of any finite float, so the error code needs no check.
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    double wide = 0;
    std::from_chars(shortest, written.ptr, wide);
    return wide;
}

nlohmann::json f32_wide_number(float value) {
    if (!std::isfinite(value))
        return nullptr;
    // Widening is exact: casting back to float restores the same value.
    return static_cast<double>(value);
}

ojson UpdateTextEvent::to_json() const {
    ojson j = ojson::object();
    j["gameId"] = game_id;
    // An integer here, unlike the float of the same name in ProgressEvent, so it needs no float
    // conversion.
    j["progress"] = progress;
    j["file_path"] = file_path;
    j["worker_id"] = worker_id;
    j["file_total_bytes"] = file_total_bytes;
    j["file_downloaded_bytes"] = file_downloaded_bytes;
    j["session_total_bytes"] = session_total_bytes;
    j["session_downloaded_bytes"] = session_downloaded_bytes;
    return j;
}

ojson ProgressEvent::to_json() const {
    ojson j = ojson::object();
    j["gameId"] = game_id;
    // Assigning the float directly would store its widened value and bring back the extra digits.
    j["progress"] = f32_page_number(progress);
    return j;
}

ojson DownloadStatsEvent::to_json() const {
    ojson j = ojson::object();
    j["gameId"] = game_id;
    j["total_files"] = total_files;
    j["completed_files"] = completed_files;
    j["failed_files"] = failed_files;
    j["remaining_files"] = remaining_files;
    j["success_rate"] = f32_page_number(success_rate);
    j["failure_rate"] = f32_page_number(failure_rate);
    j["overall_progress"] = f32_page_number(overall_progress);
    return j;
}

ojson ErrorReasonSummary::to_json() const {
    ojson j = ojson::object();
    j["reason"] = reason;
    j["count"] = count;
    return j;
}

ojson DownloadSummaryEvent::to_json() const {
    ojson j = ojson::object();
    j["gameId"] = game_id;
    j["total_files"] = total_files;
    j["completed_files"] = completed_files;
    j["failed_files"] = failed_files;
    j["remaining_files"] = remaining_files;
    j["success_rate"] = f32_page_number(success_rate);
    j["failure_rate"] = f32_page_number(failure_rate);
    j["overall_progress"] = f32_page_number(overall_progress);
    j["non_downloadable_skipped"] = non_downloadable_skipped;
    j["ignored_files"] = ignored_files;
    j["skipped_missing_id"] = skipped_missing_id;
    // Created as an array up front so that a summary without errors carries [] and not null.
    ojson reasons = ojson::array();
    for (const auto& r : error_reasons)
        reasons.push_back(r.to_json());
    j["error_reasons"] = std::move(reasons);
    return j;
}

DownloadErrorEvent DownloadErrorEvent::make(std::string game_id, std::uint64_t failed_files,
                                            std::uint64_t total_files) {
    DownloadErrorEvent e;
    e.game_id = std::move(game_id);
    e.failed_files = failed_files;
    e.total_files = total_files;
    // The counts are copied into the text here; changing the fields afterwards leaves the message
    // with the old numbers.
    e.message = fmt::format(
        "Download completed with errors. {} out of {} files failed to download. The game integrity may be "
        "corrupted. Please click 'Download' again to repair it. If the problem persists, please contact support.",
        failed_files, total_files);
    return e;
}

ojson DownloadErrorEvent::to_json() const {
    ojson j = ojson::object();
    j["gameId"] = game_id;
    j["failed_files"] = failed_files;
    j["total_files"] = total_files;
    j["message"] = message;
    return j;
}

EventEmitter app_event_emitter() {
    return [](std::string_view event, const ojson& payload) -> shell::Status {
        // Looked up at each emission, so the emitter may be created before the handle is set.
        auto app = app::app_handle();
        if (!app)
            return std::unexpected(std::string{"application handle not set"});
        return app->emit(event, payload);
    };
}

}  // namespace qm::download_framework
