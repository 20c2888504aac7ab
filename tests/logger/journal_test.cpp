/*
 * Compares what the logger writes to its event, progress, error, stats and critical files with
 * exact literals, and checks what it reports when a file cannot be written. A test calls a writer,
 * then reads the file back from logs(), masking the times that the logger stamps itself. Log lines
 * take another path: they are captured in lines, which lines_mutex guards, and are read through
 * messages() and captured(). Toasts are read from shell once the collector has been told that the
 * frontend is ready. A failing journal or stats writer logs one line, while a failing critical log
 * logs nothing and still sends its toast.
 */
#include "logger/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>

#include "logger/logger_fixture.hpp"
#include "support/file_size_limit.hpp"

namespace qm::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only text in the exact date and time shape becomes TS, so a stamp in another format stays in the
// text and fails the comparison. The regex is static, which compiles it once for all calls.
std::string mask_time(const std::string& text) {
    static const std::regex stamp{R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"};
    return std::regex_replace(text, stamp, "TS");
}

// The objects the download progress monitor builds; percentages are single precision there.
json progress_line(std::uint64_t completed, std::uint64_t failed, std::uint64_t total, const char* source) {
    // A total of zero yields 0.0f, since 0/0 would be NaN and reach the file as null. The whole
    // calculation stays in float, so 1 of 3 gives 33.333335876464844 once widened, where double
    // arithmetic would give about 33.3333333333.
    const auto pct = [&](std::uint64_t n) { return total == 0 ? 0.0f : static_cast<float>(n) / total * 100.0f; };
    return json{{"completed_files", completed},
                {"failed_files", failed},
                {"failure_rate", pct(failed)},
                {"files_already_completed", 0},
                {"gameId", "zerith-legacy"},
                {"ignored_files", 0},
                {"inflight_bytes", 0},
                {"non_downloadable_skipped", 0},
                {"overall_progress", pct(completed + failed)},
                {"remaining_files", total - completed - failed},
                {"session_completed", completed},
                {"session_downloaded_bytes", 4096},
                {"session_failed", failed},
                {"session_total_bytes", 8192},
                {"session_total_files", total},
                {"skipped_missing_id", 0},
                {"source", source},
                {"success_rate", pct(completed)},
                {"total_files", total},
                {"ts", "2025-01-31 14:05:09"}};
}

json error_line(int worker, const char* url) {
    return json{{"attempt", 3}, {"error", "HTTP status 503"}, {"gameId", "g"}, {"url", url}, {"worker_id", worker}};
}

class Journal : public LoggerFixture {};

// Payload keys come out in byte order, not in the order given: Z (0x5A), then _ (0x5F), then the
// lower-case names. A null value keeps its key, and an empty payload is written as {}. The bytes
// 0xff and 0xfe cannot occur in UTF-8, so each turns into U+FFFD (ef bf bd), in the event name as
// well as inside the payload.
TEST_F(Journal, EventLinesHaveEventPayloadAndTimeInThatOrder) {
    logger::log_event("app_ready", json::object());
    logger::log_event("app_start", json{{"version", "0.17.0"}, {"os", "linux x86_64"}});
    logger::log_event("game_stopped", json{{"gameId", "z"}, {"exitCode", nullptr}, {"Z", 1}, {"_u", 2}});
    logger::log_event("bad\xff", json{{"path", "/games/\xfe"}});
    EXPECT_EQ(mask_time(read_file(logs() / "event_log.jsonl")),
              "{\"event\":\"app_ready\",\"payload\":{},\"ts\":\"TS\"}\n"
              "{\"event\":\"app_start\",\"payload\":{\"os\":\"linux x86_64\",\"version\":\"0.17.0\"},\"ts\":\"TS\"}\n"
              "{\"event\":\"game_stopped\",\"payload\":{\"Z\":1,\"_u\":2,\"exitCode\":null,\"gameId\":\"z\"},"
              "\"ts\":\"TS\"}\n"
              "{\"event\":\"bad\xef\xbf\xbd\",\"payload\":{\"path\":\"/games/\xef\xbf\xbd\"},\"ts\":\"TS\"}\n");
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(Journal, EventWithoutACollectorWritesNothing) {
    // The reset has to come before the call: the missing file then shows that without a collector
    // log_event does not even create it.
    logger::LOG_COLLECTOR.reset_for_tests();
    logger::log_event("app_ready", json::object());
    EXPECT_FALSE(std::filesystem::exists(logs() / "event_log.jsonl"));
}

// The context appears only in the file, as [Startup] between the level and the text. The toast for
// the same call carries the bare message, with the bad byte already replaced.
TEST_F(Journal, CriticalLineAndItsToast) {
    logger::log_critical_error("Update error: boom");
    logger::log_critical_error("Disk \xff gone", LogContext::make("Startup"));
    EXPECT_EQ(mask_time(read_file(logs() / "zerith_launcher_critical.log")),
              "[TS] [ERROR] Update error: boom\n"
              "[TS] [ERROR] [Startup] Disk \xef\xbf\xbd gone\n");
    // The toasts are looked up only after this call, which marks the frontend ready and flushes
    // what the collector holds.
    collector->mark_frontend_ready_and_flush();
    const auto events = shell->events_named("show_notification");
    // A fatal check, because events[0] and events[1] are indexed below and a shorter list would be
    // read out of bounds.
    ASSERT_EQ(events.size(), 2u);
    const json first = json::parse(events[0].payload);
    EXPECT_EQ(first["title"], "Critical Error");
    EXPECT_EQ(first["message"], "Update error: boom");
    EXPECT_EQ(first["type"], "error");
    EXPECT_EQ(first["display"], "toast");
    EXPECT_EQ(json::parse(events[1].payload)["message"], "Disk \xef\xbf\xbd gone");
}

// The critical log writes bytes that are not UTF-8 as U+FFFD, a stray C1 byte too, and escapes controls.
TEST_F(Journal, CriticalLineWritesBadBytesAsReplacementCharacters) {
    logger::log_critical_error("csi \x9b[2J esc \x1b[2J c1 \xc2\x9b euro \xe2\x82\xac");
    EXPECT_EQ(mask_time(read_file(logs() / "zerith_launcher_critical.log")),
              "[TS] [ERROR] csi \xef\xbf\xbd[2J esc \\u{1b}[2J c1 \\u{9b} euro \xe2\x82\xac\n");
}

// Two obstacles are tried in turn: a folder, which cannot be opened for writing, and a link to
// /dev/full, where writes fail for lack of space. Both calls must still produce a toast.
TEST_F(Journal, CriticalLogThatCannotBeWrittenStillNotifiesAndLogsNothing) {
    for (const char* kind : {"folder", "full"}) {
        const auto path = logs() / "zerith_launcher_critical.log";
        // remove_all deletes a symlink itself and not what it points to, so clearing the path does
        // not touch the device.
        std::filesystem::remove_all(path);
        if (std::string{kind} == "folder")
            std::filesystem::create_directory(path);
        else
            std::filesystem::create_symlink("/dev/full", path);
        logger::log_critical_error(std::string{"M "} + kind);
    }
    collector->mark_frontend_ready_and_flush();
    EXPECT_EQ(shell->events_named("show_notification").size(), 2u);
    // Debug is passed so that low-level lines would show up too; the failure must not be logged at
    // that level or above.
    EXPECT_THAT(messages(log::Level::Debug), IsEmpty());
}

// Percentages must keep the digits of their float value when written as double: 2 of 3 is
// 66.66667175292969, not 66.66666666666667. Whole results keep a decimal point, as in 0.0 and
// 100.0, while the counters are written as integers.
TEST_F(Journal, ProgressLinesWidenSinglePrecisionPercentages) {
    logger::append_download_progress_json(progress_line(1, 0, 3, "complete"));
    logger::append_download_progress_json(progress_line(0, 0, 0, "error"));
    // Failed files count as progress: 2 completed and 1 failed of 3 give overall_progress 100.0
    // and remaining_files 0, although success_rate is only 66.67.
    logger::append_download_progress_json(progress_line(2, 1, 3, "error"));
    json nan_case = progress_line(3, 0, 3, "complete");
    // JSON has no NaN, so the library writes null; the line must still be appended with its other
    // fields intact.
    nan_case["failure_rate"] = std::numeric_limits<float>::quiet_NaN();
    logger::append_download_progress_json(nan_case);
    EXPECT_EQ(read_file(logs() / "download_progress.jsonl"),
              "{\"completed_files\":1,\"failed_files\":0,\"failure_rate\":0.0,\"files_already_completed\":0,"
              "\"gameId\":\"zerith-legacy\",\"ignored_files\":0,\"inflight_bytes\":0,\"non_downloadable_skipped\":0,"
              "\"overall_progress\":33.333335876464844,\"remaining_files\":2,\"session_completed\":1,"
              "\"session_downloaded_bytes\":4096,\"session_failed\":0,\"session_total_bytes\":8192,"
              "\"session_total_files\":3,\"skipped_missing_id\":0,\"source\":\"complete\","
              "\"success_rate\":33.333335876464844,\"total_files\":3,\"ts\":\"2025-01-31 14:05:09\"}\n"
              "{\"completed_files\":0,\"failed_files\":0,\"failure_rate\":0.0,\"files_already_completed\":0,"
              "\"gameId\":\"zerith-legacy\",\"ignored_files\":0,\"inflight_bytes\":0,\"non_downloadable_skipped\":0,"
              "\"overall_progress\":0.0,\"remaining_files\":0,\"session_completed\":0,"
              "\"session_downloaded_bytes\":4096,\"session_failed\":0,\"session_total_bytes\":8192,"
              "\"session_total_files\":0,\"skipped_missing_id\":0,\"source\":\"error\","
              "\"success_rate\":0.0,\"total_files\":0,\"ts\":\"2025-01-31 14:05:09\"}\n"
              "{\"completed_files\":2,\"failed_files\":1,\"failure_rate\":33.333335876464844,"
              "\"files_already_completed\":0,\"gameId\":\"zerith-legacy\",\"ignored_files\":0,\"inflight_bytes\":0,"
              "\"non_downloadable_skipped\":0,\"overall_progress\":100.0,\"remaining_files\":0,"
              "\"session_completed\":2,\"session_downloaded_bytes\":4096,\"session_failed\":1,"
              "\"session_total_bytes\":8192,\"session_total_files\":3,\"skipped_missing_id\":0,"
              "\"source\":\"error\",\"success_rate\":66.66667175292969,\"total_files\":3,"
              "\"ts\":\"2025-01-31 14:05:09\"}\n"
              "{\"completed_files\":3,\"failed_files\":0,\"failure_rate\":null,\"files_already_completed\":0,"
              "\"gameId\":\"zerith-legacy\",\"ignored_files\":0,\"inflight_bytes\":0,\"non_downloadable_skipped\":0,"
              "\"overall_progress\":100.0,\"remaining_files\":0,\"session_completed\":3,"
              "\"session_downloaded_bytes\":4096,\"session_failed\":0,\"session_total_bytes\":8192,"
              "\"session_total_files\":3,\"skipped_missing_id\":0,\"source\":\"complete\","
              "\"success_rate\":100.0,\"total_files\":3,\"ts\":\"2025-01-31 14:05:09\"}\n");
}

TEST_F(Journal, ErrorLinesAndTheStatsDocument) {
    std::vector<json> failures;
    for (int i = 0; i < 25; ++i) {
        // The temporary string lives until the end of this statement, and error_line copies the
        // text into the json object, so the pointer from c_str() does not outlive its buffer.
        // Worker ids run from 0 to 9 and then repeat.
        failures.push_back(error_line(i % 10, ("https://cdn/f" + std::to_string(i)).c_str()));
        logger::append_download_error_json(failures.back());
    }
    const std::string errors = read_file(logs() / "download_errors.log");
    // One newline per object means that 25 appends leave 25 lines: nothing is overwritten and no
    // object is spread over several lines.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 25);
    EXPECT_TRUE(
        errors.starts_with("{\"attempt\":3,\"error\":\"HTTP status 503\",\"gameId\":\"g\","
                           "\"url\":\"https://cdn/f0\",\"worker_id\":0}\n"));

    // The keys are deliberately out of order here. The document is expected sorted by bytes at
    // both levels, so "A" comes before "b", indented by two spaces, with empty containers kept on
    // one line and no newline at the end.
    json stats = json{{"completed_files", 1},
                      {"error_reason_counts", json{{"b", 2}, {"A", 1}}},
                      {"failed_files", 25},
                      {"failure_rate", 1.0f / 3 * 100},
                      {"sample_failures", json::array({failures[0]})},
                      {"empty_object", json::object()},
                      {"empty_array", json::array()}};
    logger::write_download_stats_json(stats);
    EXPECT_EQ(read_file(logs() / "download_stats.json"),
              "{\n"
              "  \"completed_files\": 1,\n"
              "  \"empty_array\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"error_reason_counts\": {\n"
              "    \"A\": 1,\n"
              "    \"b\": 2\n"
              "  },\n"
              "  \"failed_files\": 25,\n"
              "  \"failure_rate\": 33.333335876464844,\n"
              "  \"sample_failures\": [\n"
              "    {\n"
              "      \"attempt\": 3,\n"
              "      \"error\": \"HTTP status 503\",\n"
              "      \"gameId\": \"g\",\n"
              "      \"url\": \"https://cdn/f0\",\n"
              "      \"worker_id\": 0\n"
              "    }\n"
              "  ]\n"
              "}");

    // A second download's document replaces the first one whole.
    logger::write_download_stats_json(json{{"total_files", 0}});
    // The new document is far shorter than the old one, so any bytes left over from the first
    // would show after the closing brace.
    EXPECT_EQ(read_file(logs() / "download_stats.json"), "{\n  \"total_files\": 0\n}");
}

// Folder puts a directory in the file's place, so opening fails; NoGrowth lets the file open but
// makes the write fail with "File too large". The three appending writers use a fixed text for a
// failed open and add the system error only for a failed write. The stats writer has a single
// message and gives the system error in both cases.
TEST_F(Journal, WritersThatCannotWriteLogOneLineAndReturn) {
    enum class Block { Folder, NoGrowth };
    struct Case {
        std::string file;
        Block block;
        std::function<void()> write;
        std::string line;
    };
    // Declared before cases because the lambdas there capture it by reference.
    const json obj = json{{"k", 1}};
    const std::vector<Case> cases = {
        {"event_log.jsonl", Block::Folder, [] { logger::log_event("e", json::object()); },
         "Failed to open event log for append"},
        {"event_log.jsonl", Block::NoGrowth, [] { logger::log_event("e", json::object()); },
         "Failed to append event log: File too large (os error 27)"},
        {"download_progress.jsonl", Block::Folder, [&] { logger::append_download_progress_json(obj); },
         "Failed to open download progress log for append"},
        {"download_progress.jsonl", Block::NoGrowth, [&] { logger::append_download_progress_json(obj); },
         "Failed to append download progress: File too large (os error 27)"},
        {"download_errors.log", Block::Folder, [&] { logger::append_download_error_json(obj); },
         "Failed to open download errors log for append"},
        {"download_errors.log", Block::NoGrowth, [&] { logger::append_download_error_json(obj); },
         "Failed to append download error: File too large (os error 27)"},
        {"download_stats.json", Block::Folder, [&] { logger::write_download_stats_json(obj); },
         "Failed to write download stats: Is a directory (os error 21)"},
        {"download_stats.json", Block::NoGrowth, [&] { logger::write_download_stats_json(obj); },
         "Failed to write download stats: File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        const auto path = logs() / c.file;
        std::filesystem::remove_all(path);
        if (c.block == Block::Folder)
            std::filesystem::create_directory(path);
        {
            // Earlier cases have already captured lines, so the list is emptied to count only this
            // case's output. The inner scope releases the mutex before the writer runs.
            std::lock_guard lock{lines_mutex};
            lines.clear();
        }
        if (c.block == Block::NoGrowth) {
            // The limit lasts only as long as this object, so it covers the write and is gone
            // before the results are checked.
            const NoFileGrowth no_growth;
            c.write();
        } else {
            c.write();
        }
        const auto got = captured();
        // Exactly one line is required, and the check is fatal because got[0] is read next.
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(got[0].level, log::Level::Error);
        EXPECT_EQ(got[0].target, "app_lib::logger");
        EXPECT_THAT(messages(log::Level::Error), ElementsAre(c.line));
        std::filesystem::remove_all(path);
    }
}

// Every writer runs twice against a device but only one warning is expected per file, so the
// second call must stay quiet. The expected texts are collected in call order and compared as one
// list at the end.
TEST_F(Journal, JournalFilesOfAnotherKindAreSkippedWithOneWarningEach) {
    const json obj = json{{"k", 1}};
    const std::vector<std::pair<std::string, std::function<void()>>> writers = {
        {"event_log.jsonl", [] { logger::log_event("e", json::object()); }},
        {"download_progress.jsonl", [&] { logger::append_download_progress_json(obj); }},
        {"download_errors.log", [&] { logger::append_download_error_json(obj); }},
        {"download_stats.json", [&] { logger::write_download_stats_json(obj); }},
    };
    std::vector<std::string> expected;
    for (const auto& [file, write] : writers) {
        // A device would take every line and keep none.
        std::filesystem::create_symlink("/dev/full", logs() / file);
        write();
        write();
        // The message quotes the path of the link inside the log folder, while the kind it names
        // is that of the device the link leads to.
        expected.push_back("Skipping the journal file \"" + (logs() / file).string() +
                           "\": not a regular file (a character device)");
    }
    EXPECT_THAT(messages(log::Level::Debug), ::testing::ElementsAreArray(expected));
    for (const auto& l : captured())
        EXPECT_EQ(l.level, log::Level::Warn) << l.line;

    // Once it is a file again it takes the lines; a device there later is named again.
    const auto journal = logs() / "event_log.jsonl";
    std::filesystem::remove(journal);
    logger::log_event("e", json::object());
    // Position 1 is right after the opening brace, so the event is the first thing in the new
    // file.
    EXPECT_EQ(read_file(journal).find("\"event\":\"e\""), 1u);
    std::filesystem::remove(journal);
    // The successful write in between is what makes a new warning due; without it this would be
    // one more silent repeat.
    std::filesystem::create_symlink("/dev/zero", journal);
    logger::log_event("e", json::object());
    EXPECT_EQ(messages(log::Level::Debug).back(),
              "Skipping the journal file \"" + journal.string() + "\": not a regular file (a character device)");
    // Four warnings from the loop plus this one make five, so the write to the regular file logged
    // nothing.
    EXPECT_EQ(messages(log::Level::Debug).size(), expected.size() + 1);
}

}  // namespace
}  // namespace qm::test
