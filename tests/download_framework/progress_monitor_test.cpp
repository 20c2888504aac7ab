/*
 * Feeds run_progress_monitor scripted message lists and checks what comes out: the events emitted
 * through a fake shell, the JSON objects handed to the log sink, and the captured log lines. The
 * monitor tests build a MonitorRun from the kept and queued file counts and call run, which sends
 * the messages and joins the monitor's thread. They read shell, sink and results only after that
 * join, so the recorded vectors are complete and need no lock. Where log lines matter, LevelLines
 * is created first so that capture is on before the monitor starts. The last test works without a
 * monitor and checks how failure reasons are ranked and shortened to text.
 */
#include "download_framework/progress_monitor.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "download_framework/log_sinks.hpp"
#include "logger/log.hpp"
#include "support/fake_shell.hpp"

namespace qm::download_framework {
namespace {

using test::LevelLines;
using test::RecordingSink;

constexpr const char* Url = "http://127.0.0.1:9/files";

// Runs a monitor over the given messages and waits until it has finished.
struct MonitorRun {
    // `kept` counts files finished before this session and `queued` those of the session, so
    // total_files is their sum. The session's byte total is added up from `sizes`: 100, 200 and
    // 300 give 600, and without sizes nothing is added.
    explicit MonitorRun(std::uint64_t kept, std::uint64_t queued, ExpectedSizes sizes = {}) {
        inputs.game_id = "zerith";
        inputs.expected_sizes = std::make_shared<const ExpectedSizes>(std::move(sizes));
        for (const auto& [path, len] : *inputs.expected_sizes)
            inputs.session_total_bytes += len;
        inputs.files_already_completed = kept;
        inputs.session_total_files = queued;
        inputs.total_files = kept + queued;
        inputs.non_downloadable_skipped = 2;
        inputs.ignored_files = 1;
        inputs.results = std::make_shared<SharedResults>();
        // Captures this, and the monitor thread's copy of the inputs holds the same pointer, so
        // the MonitorRun must stay where it is until run has joined.
        inputs.emit = [this](std::string_view e, const nlohmann::ordered_json& p) { return shell.emit(e, p); };
        inputs.logs = sink;
        // A fixed time lets the progress lines, which carry it as `ts`, be compared as whole
        // strings.
        inputs.timestamp = [] { return std::string{"2025-01-31 14:05:09"}; };
    }

    // Holds one whole session: the monitor takes messages on its own thread while this one sends
    // them, and when run returns normally everything it writes has been recorded.
    void run(const std::vector<DownloadEvent>& messages) {
        auto [tx, rx] = EventChannel::create(EventChannelCapacity);
        // The inputs are copied, but results and logs are shared pointers, so the test sees what
        // the thread stores there. The lambda is mutable because moving the captured receiver on
        // changes it.
        std::thread monitor([in = inputs, rx = std::move(rx)]() mutable { run_progress_monitor(in, std::move(rx)); });
        for (const auto& m : messages)
            ASSERT_TRUE(tx.send(m));
        // Giving up the sender is the only end signal the monitor gets here. It has to come before
        // join, which would otherwise wait for a thread still expecting messages.
        tx.reset();
        monitor.join();
    }

    // Payload texts of the events with this name. Tests index the result by position, so they
    // count on the order of emission.
    std::vector<std::string> payloads(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : shell.events_named(name))
            out.push_back(e.payload);
        return out;
    }

    // Declared before inputs, so it is destroyed after them and outlives the emit callback that
    // refers to it.
    test::FakeShell shell;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    MonitorInputs inputs;
};

// The `true` marks the error as final, which is what makes it count as a failed file. The default
// worker is 1 because worker 0 has a special meaning together with a <missing> address.
ErrorEvent final_failure(std::string path, std::string error, std::uint64_t worker = 1, std::string url = Url) {
    return ErrorEvent{std::move(url), std::move(error), worker, 1, true, std::move(path)};
}

// Statistics are written once even when no message arrives. With zero files both the rates and the
// overall progress come out as 0.0 instead of a division by zero.
TEST(ProgressMonitor, DownloadWithoutFilesSendsNothingAndWritesZeroStatistics) {
    MonitorRun run{0, 0};
    run.run({});
    EXPECT_TRUE(run.shell.events().empty());
    EXPECT_TRUE(run.sink->progress.empty());
    ASSERT_EQ(run.sink->stats.size(), 1u);
    // The keys are in alphabetical order because nlohmann::json sorts them, unlike the event
    // payloads, which use ordered_json.
    EXPECT_EQ(run.sink->stats[0].dump(2),
              "{\n"
              "  \"completed_files\": 0,\n"
              "  \"error_reason_counts\": {},\n"
              "  \"failed_files\": 0,\n"
              "  \"failure_rate\": 0.0,\n"
              "  \"files_already_completed\": 0,\n"
              "  \"gameId\": \"zerith\",\n"
              "  \"ignored_files\": 1,\n"
              "  \"non_downloadable_skipped\": 2,\n"
              "  \"overall_progress\": 0.0,\n"
              "  \"remaining_files\": 0,\n"
              "  \"sample_failures\": [],\n"
              "  \"session_completed\": 0,\n"
              "  \"session_failed\": 0,\n"
              "  \"session_total\": 0,\n"
              "  \"skipped_missing_id\": 0,\n"
              "  \"success_rate\": 0.0,\n"
              "  \"total_files\": 0\n"
              "}");
}

TEST(ProgressMonitor, ThreeFilesOneFailsGivesGoldenEventsAndLogObjects) {
    MonitorRun run{0, 3, {{"/g/a", 100}, {"/g/b", 200}, {"/g/c", 300}}};
    // Session bytes are finished files plus bytes in flight: a at 50 gives 50, and b at 100 gives
    // 150. Completing a counts its full 100 although only 50 were reported. The failure of b takes
    // its 100 away again, and c at 300 brings the sum to 400.
    run.run({
        ProgressMessage{Url, 100, 50, 0, "/g/a"},
        ProgressMessage{Url, 200, 100, 1, "/g/b"},
        CompletedMessage{Url, 0, "/g/a"},
        final_failure("/g/b", "Failed to download file: 404 Not Found"),
        ProgressMessage{Url, 300, 300, 2, "/g/c"},
        CompletedMessage{Url, 2, "/g/c"},
    });

    const auto texts = run.payloads("updateTextEvent");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], R"({"gameId":"zerith","progress":50,"file_path":"http://127.0.0.1:9/files","worker_id":0,)"
                        R"("file_total_bytes":100,"file_downloaded_bytes":50,"session_total_bytes":600,)"
                        R"("session_downloaded_bytes":50})");
    // Each file keeps its own in-flight bytes although both share one address.
    EXPECT_NE(texts[1].find(R"("session_downloaded_bytes":150})"), std::string::npos) << texts[1];
    // a (100) completed, b failed and left, c in flight with 300.
    EXPECT_NE(texts[2].find(R"("session_downloaded_bytes":400})"), std::string::npos) << texts[2];

    // A failed file moves the progress just as a completed one does: 1, 2 and 3 of 3 dealt with.
    // Otherwise a session with failures could not reach 100.
    EXPECT_EQ(run.payloads("updateEvent"), (std::vector<std::string>{R"({"gameId":"zerith","progress":33.333336})",
                                                                     R"({"gameId":"zerith","progress":66.66667})",
                                                                     R"({"gameId":"zerith","progress":100.0})"}));
    const auto stats = run.payloads("downloadStatsEvent");
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[2],
              R"({"gameId":"zerith","total_files":3,"completed_files":2,"failed_files":1,"remaining_files":0,)"
              R"("success_rate":66.66667,"failure_rate":33.333336,"overall_progress":100.0})");
    // The stats event follows its update event for each file.
    const auto all = run.shell.events();
    // Comparing i + 1 with the size keeps the look-ahead inside the list and, unlike size() - 1,
    // does not wrap around when the list is empty.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].name == "updateEvent") {
            EXPECT_EQ(all[i + 1].name, "downloadStatsEvent");
        }
    }

    ASSERT_EQ(run.sink->progress.size(), 3u);
    // The line written after b failed: one completed, one failed, no bytes in flight, and only a's
    // 100 bytes counted. The logs carry the 32-bit rates widened to double, hence
    // 33.333335876464844 where the events say 33.333336.
    EXPECT_EQ(run.sink->progress[1].dump(),
              R"({"completed_files":1,"failed_files":1,"failure_rate":33.333335876464844,"files_already_completed":0,)"
              R"("gameId":"zerith","ignored_files":1,"inflight_bytes":0,"non_downloadable_skipped":2,)"
              R"("overall_progress":66.66667175292969,"remaining_files":1,"session_completed":1,)"
              R"("session_downloaded_bytes":100,"session_failed":1,"session_total_bytes":600,"session_total_files":3,)"
              R"("skipped_missing_id":0,"source":"error","success_rate":33.333335876464844,"total_files":3,)"
              R"("ts":"2025-01-31 14:05:09"})");
    EXPECT_EQ(run.sink->progress[2]["source"], "complete");
    EXPECT_EQ(run.sink->progress[2]["overall_progress"].dump(), "100.0");
    EXPECT_EQ(run.sink->progress[2]["session_downloaded_bytes"], 400);

    ASSERT_EQ(run.sink->errors.size(), 1u);
    // The error record names the address, worker and attempt but not the file path. The same
    // object appears again under sample_failures in the statistics.
    EXPECT_EQ(run.sink->errors[0].dump(),
              R"({"attempt":1,"error":"Failed to download file: 404 Not Found","gameId":"zerith",)"
              R"("url":"http://127.0.0.1:9/files","worker_id":1})");

    ASSERT_EQ(run.sink->stats.size(), 1u);
    EXPECT_EQ(run.sink->stats[0].dump(),
              R"({"completed_files":2,"error_reason_counts":{"Failed to download file: 404 Not Found":1},)"
              R"("failed_files":1,"failure_rate":33.333335876464844,"files_already_completed":0,"gameId":"zerith",)"
              R"("ignored_files":1,"non_downloadable_skipped":2,"overall_progress":100.0,"remaining_files":0,)"
              R"("sample_failures":[{"attempt":1,"error":"Failed to download file: 404 Not Found","gameId":"zerith",)"
              R"("url":"http://127.0.0.1:9/files","worker_id":1}],"session_completed":2,"session_failed":1,)"
              R"("session_total":3,"skipped_missing_id":0,"success_rate":66.66667175292969,"total_files":3})");
    EXPECT_EQ(run.inputs.results->failed_count(), 1u);
}

TEST(ProgressMonitor, FilePercentageIsCutAndLimited) {
    MonitorRun run{0, 3};
    // The cases in order: 0 of 0 and 10 of 0 both give 0, 1 of 3 is 33.3 cut to 33, and 250 of 100
    // is held at 100.
    run.run({
        ProgressMessage{Url, 0, 0, 0, "/g/empty"},
        ProgressMessage{Url, 0, 10, 0, "/g/empty"},
        ProgressMessage{Url, 3, 1, 0, "/g/third"},
        ProgressMessage{Url, 100, 250, 0, "/g/over"},
    });
    const auto texts = run.payloads("updateTextEvent");
    // Every progress message gives its own event, even when they arrive in quick succession.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[0].find(R"("progress":0,)"), std::string::npos);
    EXPECT_NE(texts[1].find(R"("progress":0,)"), std::string::npos);
    EXPECT_NE(texts[2].find(R"("progress":33,)"), std::string::npos);
    EXPECT_NE(texts[3].find(R"("progress":100,)"), std::string::npos);
}

TEST(ProgressMonitor, ReasonsSamplesAndErrorLines) {
    MonitorRun run{0, 30};
    std::vector<DownloadEvent> messages;
    messages.push_back(final_failure("/g/x", "same"));
    messages.push_back(final_failure("/g/y", "same"));
    // Together with the two "same" failures this makes 21 final failures with 20 different
    // reasons.
    for (int i = 0; i < 19; ++i)
        messages.push_back(final_failure("/g/f" + std::to_string(i), "reason " + std::to_string(i)));
    // Not final: counts nowhere.
    messages.push_back(ErrorEvent{Url, "transient", 1, 1, false, "/g/t"});
    run.run(messages);

    EXPECT_EQ(run.sink->errors.size(), 21u);
    const auto& stats = run.sink->stats.at(0);
    // All 21 failures reach the error log, but the statistics keep just 20 samples, starting with
    // the first failure received.
    EXPECT_EQ(stats["sample_failures"].size(), 20u);
    EXPECT_EQ(stats["sample_failures"][0]["error"], "same");
    EXPECT_EQ(stats["error_reason_counts"]["same"], 2);
    EXPECT_FALSE(stats["error_reason_counts"].contains("transient"));
    EXPECT_EQ(stats["session_failed"], 21);
    EXPECT_EQ(run.payloads("updateEvent").size(), 21u);
    EXPECT_EQ(run.inputs.results->failed_count(), 21u);
}

TEST(ProgressMonitor, EntriesWithoutUsableIdAreCountedApart) {
    LevelLines logs;
    MonitorRun run{0, 250};
    const std::string missing = "http://127.0.0.1:9/files/<missing>";
    std::vector<DownloadEvent> messages;
    messages.push_back(final_failure("/g/m0", "entry not downloadable", 0, missing));
    // The same report from another worker is an ordinary failure.
    messages.push_back(final_failure("/g/m1", "entry not downloadable", 1, missing));
    // 199 reports that are not final. With the final one from worker 0 they make the 200 skipped
    // entries, so for this kind of report the final flag does not decide whether it is counted.
    for (int i = 2; i <= 200; ++i)
        messages.push_back(ErrorEvent{missing, "skipping entry", 0, 1, false, "/g/n"});
    run.run(messages);

    const auto& stats = run.sink->stats.at(0);
    EXPECT_EQ(stats["skipped_missing_id"], 200);
    // Worker 0's final report counts as a failed file as well as a skipped entry, yet it leaves no
    // reason, sample or error line. Those come from worker 1 alone.
    EXPECT_EQ(stats["session_failed"], 2);
    EXPECT_EQ(stats["error_reason_counts"].size(), 1u);
    EXPECT_EQ(stats["sample_failures"].size(), 1u);
    EXPECT_EQ(run.sink->errors.size(), 1u);
    EXPECT_EQ(run.sink->errors[0]["worker_id"], 1);
    // Both final reports move the figures and write a progress line.
    EXPECT_EQ(run.payloads("updateEvent").size(), 2u);
    EXPECT_EQ(run.sink->progress.size(), 2u);
    EXPECT_EQ(run.inputs.results->skipped_count(), 200u);
    // Warn for the 1st to 5th, the 100th and the 200th.
    EXPECT_EQ(logs.count(log::Level::Warn, "manifest entries without usable id so far"), 7u);
    // The other 200 - 7 = 193 entries are logged at debug level, so each entry gives one line at
    // one of the two levels.
    EXPECT_EQ(logs.count(log::Level::Debug, "Skipping manifest entry without usable id"), 193u);
}

TEST(ProgressMonitor, WorkerStatusLinesAndRemainingNeverBelowZero) {
    LevelLines logs;
    MonitorRun run{1, 1};
    // The status fields are completed, failed, total, remaining and worker. The reports at 0, at
    // 10 and at the end (3 of 3) are logged, the one at 7 is not.
    run.run({
        WorkerStatusMessage{0, 0, 30, 30, 4},
        WorkerStatusMessage{7, 0, 30, 23, 4},
        WorkerStatusMessage{10, 1, 30, 19, 4},
        WorkerStatusMessage{3, 0, 3, 0, 5},
        CompletedMessage{Url, 0, "/g/a"},
        CompletedMessage{Url, 0, "/g/b"},
        final_failure("/g/c", "x"),
    });
    EXPECT_EQ(logs.count(log::Level::Info,
                         "[Download][Op:ProgressMonitoring] Worker 4 status: 0 of 30 tasks completed "
                         "(0 failed, 30 remaining)"),
              1u);
    EXPECT_EQ(logs.count(log::Level::Info, "Worker 4 status: 7 of"), 0u);
    EXPECT_EQ(logs.count(log::Level::Info, "Worker 4 status: 10 of 30"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "Worker 5 status: 3 of 3"), 1u);
    const auto stats = run.payloads("downloadStatsEvent");
    ASSERT_EQ(stats.size(), 3u);
    // One kept, two completed and one failed make 4 files against a total of 2. The remainder
    // stops at 0 where an unsigned subtraction would wrap, while overall progress becomes 4 / 2 =
    // 200.
    EXPECT_NE(stats[2].find(R"("remaining_files":0,)"), std::string::npos);
    // More files dealt with than prepared: the rates are not limited.
    EXPECT_NE(stats[2].find(R"("overall_progress":200.0})"), std::string::npos) << stats[2];
}

TEST(ProgressMonitor, FailedEmitsAreLoggedAndTheMonitorGoesOn) {
    LevelLines logs;
    MonitorRun run{0, 1};
    run.shell.fail_emits("window gone");
    // The progress message triggers the text event, and the completion triggers the update and
    // stats events, so each kind of emit fails exactly once.
    run.run({ProgressMessage{Url, 10, 5, 0, "/g/a"}, CompletedMessage{Url, 0, "/g/a"}});
    EXPECT_EQ(logs.count(log::Level::Error, "Failed to emit update text event: window gone"), 1u);
    EXPECT_EQ(logs.count(log::Level::Error, "Failed to emit update event: window gone"), 1u);
    EXPECT_EQ(logs.count(log::Level::Error, "Failed to emit download stats event: window gone"), 1u);
    // The download logs do not depend on the shell: the progress line and the final statistics are
    // still written.
    EXPECT_EQ(run.sink->progress.size(), 1u);
    EXPECT_EQ(run.sink->stats.size(), 1u);
}

TEST(ErrorReasons, ListIsOrderedByCountAndTopIssuesTakesFive) {
    SharedResults results;
    for (auto [text, n] : std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 5}, {"c", 2}})
        for (int i = 0; i < n; ++i)
            results.count_reason(text, {});
    const auto list = error_reason_list(results);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (ErrorReasonSummary{"b", 5}));
    // a and c tie at 2, and their order is left open, so only the counts are compared.
    EXPECT_EQ(list[1].count, 2u);
    EXPECT_EQ(list[2].count, 2u);
    EXPECT_EQ(top_issues_text({{"T", 5}}), "T (5x)");
    EXPECT_EQ(top_issues_text({}), "");

    std::vector<ErrorReasonSummary> seven;
    for (int i = 7; i >= 1; --i)
        seven.push_back({"r" + std::to_string(i), static_cast<std::uint64_t>(i)});
    // The list is already ranked, so the first five are kept and r2 and r1 fall away.
    EXPECT_EQ(top_issues_text(seven), "r7 (7x) | r6 (6x) | r5 (5x) | r4 (4x) | r3 (3x)");
}

}  // namespace
}  // namespace qm::download_framework
