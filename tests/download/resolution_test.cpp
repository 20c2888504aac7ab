/*
 * Runs resolve_manifest against a fake server and checks the whole outcome: which manifest is
 * requested, what comes back, which lines are logged and which events reach the page. The fixture
 * points the process-wide cells (shell, log collector, server URL) at its own fakes, and its
 * resolve() helper supplies the game, folder and timing, so a test chooses only the requested
 * edition. Tests prepare the server, the folder's record or the installation state first, then
 * resolve, then look at the fakes. The last test needs none of this, as it calls
 * manifest_failure_message directly.
 */
#include "download/resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/log_capture.hpp"
#include "app/cells.hpp"
#include "config/installation.hpp"
#include "download/state.hpp"
#include "fixtures/fake_api.hpp"
#include "logger/log_collector.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ResolutionTest : public ::testing::Test {
protected:
    // The resets come before the sets because the shell and server URL of an earlier test are
    // still in place: TearDown clears only the log collector and the installation maps.
    void SetUp() override {
        reset_installation_maps_for_tests();
        app::APP_HANDLE.reset_for_tests();
        app::APP_HANDLE.set(shell_);
        logger::LOG_COLLECTOR.reset_for_tests();
        auto collector = std::make_shared<logger::LogCollector>(shell_, dir_.path() / "logs");
        std::filesystem::create_directories(collector->logs_dir());
        collector->mark_frontend_ready_and_flush();  // notifications go straight to the page
        logger::LOG_COLLECTOR.set(collector);
        app::SERVER_URL.reset_for_tests();
        app::SERVER_URL.set(api_.url());
        // A short retry unit keeps a test with failing fetches from spending its time in the
        // pauses between tries.
        timing_.fetch_retry_unit = test::scaled(1ms);
    }
    void TearDown() override {
        logger::LOG_COLLECTOR.reset_for_tests();
        reset_installation_maps_for_tests();
    }
    // Without an interrupt the manifest is always had or the fetch failed.
    std::expected<ResolvedManifest, DownloadError> resolve(const std::string& application_id) {
        // The game is always "zerith" and the folder is always dir_, so a record saved there
        // before the call can override application_id.
        auto r = resolve_manifest("zerith", dir_.path().string(), application_id,
                                  LogContext::make("Download").with_operation("PrepareDownload"), timing_);
        if (!r)
            return std::unexpected(r.error());
        EXPECT_TRUE(r->has_value());
        // The result has two layers: the outer one holds a DownloadError on failure, the inner one
        // is empty after an interrupt. Both are peeled off here.
        return std::move(**r);
    }

    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
    test::TempDir dir_;
    test::FakeApi api_;
    api::ApiTiming timing_;
};

// The folder is empty, so "zerithmain" decides, and it is requested from the server under the id
// "zerith".
TEST_F(ResolutionTest, WithoutARecordTheRequestedEditionIsFetched) {
    auto game = test::Game::generate(3, 8);
    game.version = "4.5";
    api_.serve_game("zerith", game);
    test::LogCapture logs;
    auto r = resolve("zerithmain");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->context.text(), "[Download][Op:DownloadManifest]");
    EXPECT_EQ(r->request_game_id, "zerith");
    EXPECT_EQ(r->version, "4.5");
    ASSERT_EQ(r->files.size(), 3u);
    EXPECT_EQ(r->paths,
              (std::vector<std::string>{game.files[0].game_path, game.files[1].game_path, game.files[2].game_path}));
    EXPECT_EQ(r->files[1].uuid, game.files[1].uuid);
    // ElementsAre accepts exactly these two lines in this order, so an extra log line captured
    // during the resolve fails the test.
    EXPECT_THAT(logs.lines(),
                ElementsAre("[app_lib::download][INFO] [Download][Op:DownloadManifest] Downloading manifest",
                            "[app_lib::download][INFO] Manifest download complete manifest contains 3 "
                            "files"));
    // The payload is compared as text, so the order of its keys counts too.
    EXPECT_EQ(shell_->events_named("set_installation_state_value")[0].payload,
              R"({"gameId":"zerith","message":"Download manifest","state":3})");
    EXPECT_TRUE(logs.matching("ERROR").empty());
}

TEST_F(ResolutionTest, TheFoldersRecordChoosesTheEdition) {
    ASSERT_TRUE((config::Installation{"zerith_classic", "1"}.save_to_dir(dir_.path())));
    api_.serve_game("zerith_classic", test::Game::generate(1, 1));
    auto r = resolve("zerithmain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request_game_id, "zerith_classic");
    // The caller asked for "zerithmain", but the record names "zerith_classic". One request to the
    // one path and none to the other show that the record won.
    EXPECT_EQ(api_.requests_to("/manifest/zerith_classic/latest/").size(), 1u);
    EXPECT_TRUE(api_.requests_to("/manifest/zerith/latest/").empty());
}

TEST_F(ResolutionTest, HashFormManifestsGetTheirIdsFromTheLegacyManifest) {
    auto game = test::Game::generate(4, 8);
    api_.serve_game("zerith", game, test::ManifestForm::Hash);
    api_.serve_legacy_manifest(game);
    test::LogCapture logs;
    auto r = resolve("zerithmain");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->files.size(), 4u);
    EXPECT_EQ(r->files[2].uuid, game.files[2].uuid);
    EXPECT_EQ(r->files[2].download_id(), game.files[2].download_id());
    // All four files are matched by their sha1 and none by path or by name and size: 0 + 4 + 0 =
    // 4, with nothing left over.
    EXPECT_THAT(logs.matching("UUID enrichment"),
                ElementsAre("[app_lib::api][INFO] UUID enrichment: matched 4/4 (path=0, sha1=4, name_size=0); "
                            "remaining (missing_id=0, still_sha1_id=0)"));
}

TEST_F(ResolutionTest, AFailedFetchTellsTheUserAndResetsTheState) {
    // The server answers only after the safety limit: only the request's deadline ends each try.
    api_.script("/manifest/zerith/latest/", {Reply::delayed(Reply::text("{}"), test::SafetyLimit)});
    timing_.request_timeout = test::scaled(200ms);
    // Set to true beforehand, so that the false read at the end shows the failure path reset it.
    set_installation_state("zerith", true);
    test::LogCapture logs;
    auto r = resolve("zerithmain");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError::api("Request timed out"));
    EXPECT_THAT(logs.all(), HasSubstr("[app_lib::download][ERROR] [Download][Op:DownloadManifest] Error while "
                                      "downloading manifest: Request timed out"));
    const auto toasts = shell_->events_named("show_notification");
    // Must stop the test when there is no toast, since back() on an empty list is undefined.
    ASSERT_FALSE(toasts.empty());
    const auto toast = nlohmann::json::parse(toasts.back().payload);
    EXPECT_EQ(toast["title"], "Download Error");
    EXPECT_EQ(toast["message"],
              "Failed to download game manifest: Request timed out. Please check your internet connection and try "
              "again.");
    EXPECT_EQ(toast["type"], "error");
    ASSERT_EQ(shell_->wait_for_events("installationFileInputState", 1).size(), 1u);
    EXPECT_FALSE(installation_state("zerith"));
}

TEST(ManifestFailureMessage, OneTextPerKind) {
    using E = api::GetManifestError;
    // The last field selects the ending for an HttpError: true adds the explanation about
    // decoding, while false, as in the next case, ends right after the detail.
    EXPECT_EQ(manifest_failure_message(E{E::Kind::HttpError, "broken gzip", true}),
              "Failed to download game manifest: HTTP request error: broken gzip. The server response could not be "
              "decoded (often caused by proxies/VPNs or a bad compressed response). Please try again.");
    EXPECT_EQ(manifest_failure_message(E{E::Kind::HttpError, "tls", false}),
              "Failed to download game manifest: HTTP request error: tls.");
    EXPECT_EQ(manifest_failure_message(E{E::Kind::JsonError, "expected value at line 1 column 1", false}),
              "Failed to download game manifest: JSON parse error: expected value at line 1 column 1. The server "
              "returned an unexpected response.");
    // This kind has no detail to show, so the empty string leaves no trace, such as a dangling
    // colon, in the text.
    EXPECT_EQ(manifest_failure_message(E{E::Kind::ConnectionFailed, "", false}),
              "Failed to download game manifest: Failed to connect to server. Please check your internet connection "
              "and try again.");
    EXPECT_EQ(manifest_failure_message(E::server("Invalid request: 404 Not Found")),
              "Failed to download game manifest: Server error: Invalid request: 404 Not Found.");
}

}  // namespace
}  // namespace qm::download
