// Pause, resume and cancel from the install command's mark on, before the download stage starts:
// the status check, the manifest's fetch and the pause after the folder check. Nothing is fetched
// after a cancel, and a pause holds the run before its first file request.
#include <future>

#include <gmock/gmock.h>

#include "api/log_capture.hpp"
#include "app/commands.hpp"
#include "download/install_fixture.hpp"
#include "support/eventually.hpp"

namespace qm::download {
namespace {

using app::Json;
using ::testing::ElementsAre;

const std::string ManifestPath = "/manifest/zerith/latest/";

class EarlyControl : public InstallFixture {
protected:
    // download_logic on its own thread, as the page calls it.
    std::future<app::CommandResult> start_install() {
        auto done = std::make_shared<std::promise<app::CommandResult>>();
        auto finished = done->get_future();
        app::dispatch(app::command_table(), shell_, "download_logic", Json::object(),
                      [done](app::CommandResult r) { done->set_value(std::move(r)); });
        return finished;
    }
    static app::CommandResult ended(std::future<app::CommandResult>& run) {
        EXPECT_EQ(run.wait_for(test::SafetyLimit), std::future_status::ready) << "the run did not end";
        return run.get();
    }
    bool stage_sent(const std::string& message) const {
        for (const auto& p : payloads("set_installation_state_value"))
            if (nlohmann::json::parse(p)["message"] == message)
                return true;
        return false;
    }
    nlohmann::json last(std::string_view event) const {
        const auto all = payloads(event);
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
    }
    // Title, type and message of the last toast.
    std::vector<std::string> last_toast() const {
        const auto all = shell_->events_named("show_notification");
        if (all.empty())
            return {};
        const auto j = nlohmann::json::parse(all.back().payload);
        return {j["title"], j["type"], j["message"]};
    }
    // The control commands' journal entries and the end of the run, in order.
    std::vector<std::string> steering_journal() const {
        std::vector<std::string> out;
        std::ifstream in(home_.log_dir() / "event_log.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto event = nlohmann::json::parse(line)["event"].get<std::string>();
            if (event != "download_stage" && event != "download_start" && event != "download_cached")
                out.push_back(event);
        }
        return out;
    }
    std::size_t file_requests() const {
        std::size_t n = 0;
        for (const auto& r : api_.requests())
            n += r.path.starts_with("/files") ? 1 : 0;
        return n;
    }
    // Requests that get no answer last an hour: only a cancel ends them in time.
    void with_long_requests(std::chrono::milliseconds settle_pause = 0ms) {
        InstallTiming t = install_timing();
        t.api.request_timeout = 1h;
        t.planning.settle_pause = settle_pause;
        set_install_timing(t);
    }
};

// A cancel while the status check or the manifest's fetch waits for its answer ends the run at
// once: the run knows no files, fetches none, changes nothing and says so.
TEST_F(EarlyControl, ACancelBeforeTheFileListEndsTheRunAtOnceWithNothingFetched) {
    with_long_requests();
    for (const std::string& held : {std::string{"/status"}, ManifestPath}) {
        SCOPED_TRACE(held);
        serve(test::Game::generate(5, 1000));
        api_.clear_requests();
        api_.hold(held);
        auto run = start_install();
        ASSERT_EQ(api_.wait_for_requests(held, 1, test::SafetyLimit).size(), 1u);
        // The run is steerable from the mark on.
        EXPECT_EQ(call("get_download_state"), Json("Running"));
        ASSERT_EQ(call("cancel_download"), Json(nullptr));
        EXPECT_EQ(call("get_download_state"), Json("Cancelled"));
        EXPECT_EQ(ended(run), Json(nullptr));

        EXPECT_EQ(file_requests(), 0u);
        EXPECT_EQ(api_.requests_to(held).size(), 1u) << "no further try after the cancel";
        EXPECT_FALSE(stage_sent("Check for existing files 1/3"));
        const auto summary = last("downloadSummaryEvent");
        EXPECT_EQ(summary["total_files"], 0);
        EXPECT_EQ(summary["completed_files"], 0);
        EXPECT_EQ(summary["failed_files"], 0);
        EXPECT_EQ(summary["remaining_files"], 0);
        EXPECT_EQ(summary["overall_progress"], 0.0) << "a cancelled run is not complete";
        EXPECT_THAT(last_toast(), ElementsAre("Download cancelled", "warning",
                                              "The download was cancelled before any file was downloaded. Click "
                                              "'Download' again to finish the installation."));
        EXPECT_THAT(steering_journal(), ElementsAre("download_canceled", "download_stopped", "download_finish"));
        EXPECT_FALSE(installation_state("zerith"));
        EXPECT_EQ(call("get_download_state").error(), Json("No active download for zerith"));
        EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
        api_.release(held);
        std::filesystem::remove(home_.log_dir() / "event_log.jsonl");
    }
}

// A cancel in the pause after the folder check wakes it and ends the run on the road of a cancelled
// download: the files it would have fetched remain, none is requested. The pause lasts an hour
// here, so that only the cancel can end it in time.
TEST_F(EarlyControl, ACancelInThePauseAfterTheFolderCheckEndsTheRunWithItsFilesRemaining) {
    with_long_requests(1h);
    serve(test::Game::generate(5, 1000));
    ASSERT_TRUE((config::Installation{"zerithmain", "0.9"}.save_to_dir(folder())));
    for (std::size_t i = 0; i < 2; ++i)
        test::write_file(folder() / game_.files[i].game_path, game_.files[i].content);

    auto run = start_install();
    ASSERT_TRUE(test::eventually([&] { return stage_sent("Check for existing files 3/3"); }));
    ASSERT_EQ(call("cancel_download"), Json(nullptr));
    EXPECT_EQ(ended(run), Json(nullptr));

    EXPECT_EQ(file_requests(), 0u);
    const auto summary = last("downloadSummaryEvent");
    EXPECT_EQ(summary["total_files"], 5);
    EXPECT_EQ(summary["completed_files"], 2);
    EXPECT_EQ(summary["failed_files"], 0);
    EXPECT_EQ(summary["remaining_files"], 3);
    EXPECT_EQ(notification_titles().back(), "Download cancelled");
    EXPECT_THAT(steering_journal(), ElementsAre("download_canceled", "download_stopped", "download_finish"));
    EXPECT_EQ(journal("download_finish").back()["completedFiles"], 2);
    EXPECT_FALSE(installation_state("zerith"));
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "0.9"})) << "a cancelled run records no version";
}

// A pause before the download stage holds the run before its first file request, however long the
// wait; the resume lets it go on to the end.
TEST_F(EarlyControl, APauseBeforeTheFilesHoldsTheRunUntilResume) {
    with_long_requests();
    serve(test::Game::generate(6, 1000));
    api_.hold(ManifestPath);
    test::LogCapture logs;
    auto run = start_install();
    ASSERT_EQ(api_.wait_for_requests(ManifestPath, 1, test::SafetyLimit).size(), 1u);
    ASSERT_EQ(call("pause_download"), Json(nullptr));
    EXPECT_EQ(call("get_download_state"), Json("Paused"));
    api_.release(ManifestPath);

    ASSERT_TRUE(test::eventually([&] { return !logs.matching("waiting for resume").empty(); }));
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_FALSE(stage_sent("Reformat download paths"));
    EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);

    ASSERT_EQ(call("resume_download"), Json(nullptr));
    EXPECT_EQ(ended(run), Json(nullptr));
    expect_installed(game_);
    EXPECT_EQ(file_requests(), 6u);
    const auto summary = last("downloadSummaryEvent");
    EXPECT_EQ(summary["completed_files"], 6);
    EXPECT_EQ(summary["remaining_files"], 0);
    EXPECT_EQ(notification_titles().back(), "Download complete");
    EXPECT_THAT(steering_journal(),
                ElementsAre("download_paused", "download_stopped", "download_resumed", "download_finish"));
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
}

}  // namespace
}  // namespace qm::download
