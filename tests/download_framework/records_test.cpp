/*
 * Checks the framework's plain records and the JSON they turn into, with no threads or network
 * involved. Most comparisons are made on whole dumped strings, so a changed key, field order or
 * number format fails a test. Rates come from percentage as 32-bit floats and have two written
 * forms, a short one for the page and a widened one. The event payload tests fill their records
 * through the same function, so their expected texts depend on its rounding too.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "download_framework/event_records.hpp"
#include "download_framework/records.hpp"

namespace qm::download_framework {
namespace {

// Taking ordered_json matters: it keeps the order of insertion, while plain nlohmann::json would
// sort the keys.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump();
}

// An absent game id drops the key altogether instead of writing null. The hash is passed through
// as given, so the two-character "ab" is accepted.
TEST(DownloadRecords, RequestBodyKeepsKeyOrderAndLeavesOutAbsentGameId) {
    DownloadRequestPayload without{"id-1", "0123456789abcdef0123456789abcdef01234567", std::nullopt};
    EXPECT_EQ(without.to_json_text(), R"({"uuid":"id-1","hash":"0123456789abcdef0123456789abcdef01234567"})");
    DownloadRequestPayload with{"id-1", "ab", "zerith_classic"};
    EXPECT_EQ(with.to_json_text(), R"({"uuid":"id-1","hash":"ab","game_id":"zerith_classic"})");
}

TEST(DownloadRecords, TaskCopyIsIndependent) {
    DownloadTask original;
    original.url = "http://h/files";
    original.path = "/g/a.bin";
    DownloadTask copy = original;
    copy.attempts = 2;
    copy.last_error = "boom";
    // The original never set these two fields, so this also fixes the defaults of a new task: no
    // attempts and no last error.
    EXPECT_EQ(original.attempts, 0u);
    EXPECT_FALSE(original.last_error.has_value());
}

TEST(DownloadRecords, ControlStateNames) {
    EXPECT_EQ(control_state_name(DownloadControlState::Running), "Running");
    EXPECT_EQ(control_state_name(DownloadControlState::Paused), "Paused");
    EXPECT_EQ(control_state_name(DownloadControlState::Cancelled), "Cancelled");
}

TEST(DownloadEventRecords, PercentagesInThirtyTwoBitsAndTheirTwoWrittenForms) {
    struct Case {
        std::uint64_t num, den;
        const char* page;
        const char* wide;
    };
    // The last digits depend on dividing first and multiplying by 100 afterwards, in 32 bits. 5/6
    // becomes 83.33332824707031 that way, while 500/6 would round to 83.33333587646484. A zero
    // denominator gives 0.0, and 5/4 stays 125.0 because nothing is limited to 100.
    const Case cases[] = {
        {1, 3, "33.333336", "33.333335876464844"},
        {5, 6, "83.33333", "83.33332824707031"},
        {2, 3, "66.66667", "66.66667175292969"},
        {3, 3, "100.0", "100.0"},
        {0, 3, "0.0", "0.0"},
        {7, 0, "0.0", "0.0"},
        {1, 8, "12.5", "12.5"},
        {5, 4, "125.0", "125.0"},
    };
    for (const auto& c : cases) {
        const float p = percentage(c.num, c.den);
        // The page form uses the fewest digits that still identify the 32-bit value. The wide form
        // prints the same value as a double, which needs more digits.
        EXPECT_EQ(f32_page_number(p).dump(), c.page) << c.num << "/" << c.den;
        EXPECT_EQ(f32_wide_number(p).dump(), c.wide) << c.num << "/" << c.den;
    }
    // JSON has no number for NaN or infinity, so both forms write null.
    EXPECT_EQ(f32_page_number(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
    EXPECT_EQ(f32_page_number(std::numeric_limits<float>::infinity()).dump(), "null");
    EXPECT_EQ(f32_wide_number(-std::numeric_limits<float>::infinity()).dump(), "null");
}

TEST(DownloadEventRecords, PayloadsInFieldOrder) {
    // The values all differ, so two swapped fields would show up in the text.
    UpdateTextEvent text{"zerith", 42, "http://h/files", 3, 1000, 420, 5000, 1420};
    EXPECT_EQ(dump(text.to_json()),
              R"({"gameId":"zerith","progress":42,"file_path":"http://h/files","worker_id":3,"file_total_bytes":1000,)"
              R"("file_downloaded_bytes":420,"session_total_bytes":5000,"session_downloaded_bytes":1420})");

    EXPECT_EQ(dump(ProgressEvent{"zerith", percentage(1, 3)}.to_json()), R"({"gameId":"zerith","progress":33.333336})");
    EXPECT_EQ(dump(ProgressEvent{"wow", 100.0F}.to_json()), R"({"gameId":"wow","progress":100.0})");

    DownloadStatsEvent stats{"zerith", 3, 2, 1, 0, percentage(2, 3), percentage(1, 3), 100.0F};
    EXPECT_EQ(dump(stats.to_json()),
              R"({"gameId":"zerith","total_files":3,"completed_files":2,"failed_files":1,"remaining_files":0,)"
              R"("success_rate":66.66667,"failure_rate":33.333336,"overall_progress":100.0})");

    // remaining_files and overall_progress are left unset on purpose of the check below: their
    // defaults, 0 and 100.0, appear in the expected text.
    DownloadSummaryEvent summary;
    summary.game_id = "zerith";
    summary.total_files = 3;
    summary.completed_files = 2;
    summary.failed_files = 1;
    summary.success_rate = percentage(2, 3);
    summary.failure_rate = percentage(1, 3);
    summary.non_downloadable_skipped = 4;
    summary.ignored_files = 5;
    summary.skipped_missing_id = 6;
    summary.error_reasons = {{"Failed to download file: 404 Not Found", 1}};
    EXPECT_EQ(dump(summary.to_json()),
              R"({"gameId":"zerith","total_files":3,"completed_files":2,"failed_files":1,"remaining_files":0,)"
              R"("success_rate":66.66667,"failure_rate":33.333336,"overall_progress":100.0,)"
              R"("non_downloadable_skipped":4,"ignored_files":5,"skipped_missing_id":6,)"
              R"("error_reasons":[{"reason":"Failed to download file: 404 Not Found","count":1}]})");
    // An empty reason list is still written, as [], and 0 of 0 files gives a rate of 0.0 rather
    // than null.
    summary.error_reasons.clear();
    summary.total_files = 0;
    summary.success_rate = percentage(0, 0);
    EXPECT_NE(dump(summary.to_json()).find(R"("success_rate":0.0,)"), std::string::npos);
    EXPECT_NE(dump(summary.to_json()).find(R"("error_reasons":[])"), std::string::npos);

    // make puts both counts in twice, as fields and inside the message text, so the two places
    // have to agree.
    EXPECT_EQ(dump(DownloadErrorEvent::make("zerith", 3, 120).to_json()),
              R"({"gameId":"zerith","failed_files":3,"total_files":120,"message":"Download completed with errors. )"
              R"(3 out of 120 files failed to download. The game integrity may be corrupted. Please click 'Download' )"
              R"(again to repair it. If the problem persists, please contact support."})");
}

}  // namespace
}  // namespace qm::download_framework
