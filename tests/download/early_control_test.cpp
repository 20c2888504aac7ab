// Pause, resume and cancel from the install command's mark on, before the download stage starts:
// the status check, the manifest's fetch and the pause after the folder check. Nothing is fetched
// after a cancel, and a pause holds the run before its first file request.
#include <charconv>
#include <future>

#include <gmock/gmock.h>

#include <fmt/format.h>

#include "api/log_capture.hpp"
#include "app/commands.hpp"
#include "download/content_check.hpp"
#include "download/install_fixture.hpp"
#include "game/language_lock.hpp"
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

    test::LogCapture logs;
    auto run = start_install();
    // The pause follows the check of the content of the two files the update finds with their sizes.
    ASSERT_TRUE(test::eventually([&] {
        return stage_sent("Check for existing files 3/3") && !logs.matching("Content check:").empty();
    }));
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

// Bytes this process has read so far through read(2) and its kin.
std::uint64_t bytes_read() {
    const std::string io = test::read_file("/proc/self/io");
    const auto at = io.find("rchar: ");
    std::uint64_t value = 0;
    if (at != std::string::npos)
        std::from_chars(io.data() + at + 7, io.data() + io.size(), value);
    return value;
}

// An update of the main edition whose content check the player pauses: version 1.0.0 with both language sources
// and four files of 4 MiB, 2.0.0 changing one of them at its size. The pause comes while the manifest is on its way,
// so that the check starts paused; `logs_` sees its readers meet the pause.
class PausedContentCheck : public EarlyControl {
protected:
    void SetUp() override {
        EarlyControl::SetUp();
        with_long_requests();
        test::Game installed;
        installed.files = {{"L10N/ENU/ui.txt", "English interface", "00000001-0000-4000-8000-000000000001"},
                           {"!LANG_ENU/ENU/ui.txt", "English interface", "00000002-0000-4000-8000-000000000002"},
                           {"!LANG_RUS/ENU/ui.txt", std::string{Russian}, "00000003-0000-4000-8000-000000000003"}};
        for (int n = 0; n < 4; ++n)
            installed.files.push_back({fmt::format("data/big_{}.bin", n),
                                       std::string(4 << 20, static_cast<char>('a' + n)),
                                       fmt::format("0000001{}-0000-4000-8000-000000000000", n)});
        installed.write_to(folder());
        ASSERT_TRUE((config::Installation{"zerithmain", "1.0.0"}.save_to_dir(folder())));
        test::Game next = installed;
        next.version = "2.0.0";
        next.files[3].content[12345] = 'z';
        serve(next);
        api_.hold(ManifestPath);
        run_ = start_install();
        ASSERT_EQ(api_.wait_for_requests(ManifestPath, 1, test::SafetyLimit).size(), 1u);
        ASSERT_EQ(call("pause_download"), Json(nullptr));
        read_at_pause_ = bytes_read();
        api_.release(ManifestPath);
        ASSERT_TRUE(
            test::eventually([&] { return logs_.matching("Content check paused").size() == ContentCheckWorkers; }));
    }
    // What the check may have read since the pause: a chunk per reader; the rest is the switch's own small reads.
    void expect_at_most_a_chunk_per_reader_read() const {
        EXPECT_LE(bytes_read() - read_at_pause_, ContentCheckWorkers * ContentReadChunkBytes + 64 * 1024);
    }

    static constexpr std::string_view Russian = "Russian interface, a longer text";
    test::LogCapture logs_{log::Level::Debug};
    std::future<app::CommandResult> run_;
    std::uint64_t read_at_pause_ = 0;
};

// Paused, the readers wait between two chunks; the check holds no lock of the language files meanwhile, so a language
// picked then is switched at once, and the resume lets the check and the download go on to the end.
TEST_F(PausedContentCheck, ReadsNothingMoreAndLetsALanguageSwitchRunUntilResume) {
    expect_at_most_a_chunk_per_reader_read();
    EXPECT_EQ(call("set_language_command", {{"language", "rus"}}), Json(nullptr));
    EXPECT_EQ(test::read_file(folder() / "L10N/ENU/ui.txt"), Russian);
    EXPECT_THAT(logs_.matching("Content check:"), ::testing::IsEmpty());
    EXPECT_EQ(run_.wait_for(0ms), std::future_status::timeout);
    expect_at_most_a_chunk_per_reader_read();

    ASSERT_EQ(call("resume_download"), Json(nullptr));
    EXPECT_EQ(ended(run_), Json(nullptr));
    // The switched interface file is the manifest's no more: the main edition's launch copies the language again.
    EXPECT_THAT(logs_.matching("Content check:"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:DiffFiles] Content check: 5 files unchanged, 2 "
                            "changed, 0 could not be read"));
    expect_installed(game_);
    EXPECT_EQ(notification_titles().back(), "Download complete");
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "2.0.0"}));
    // The switch deletes the old language files once it has answered; the folder goes with the test.
    EXPECT_TRUE(test::eventually([&] { return !game::trailing_language_work(folder()); }));
}

// A cancel while the check is paused ends it: nothing more is read, no file is fetched, and no version recorded.
TEST_F(PausedContentCheck, ACancelEndsIt) {
    ASSERT_EQ(call("cancel_download"), Json(nullptr));
    EXPECT_EQ(ended(run_), Json(nullptr));
    expect_at_most_a_chunk_per_reader_read();
    EXPECT_THAT(logs_.matching("not checked"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:DiffFiles] Download cancelled: the content of 7 "
                            "of 7 files was not checked"));
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_EQ(notification_titles().back(), "Download cancelled");
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
}

}  // namespace
}  // namespace qm::download
