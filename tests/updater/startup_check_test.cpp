// The start-up check: "update_available", or the "Update Check Failed" toast, on the fake shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/shell_operations.hpp"
#include "support/eventually.hpp"
#include "update_fixture.hpp"

namespace qm::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// Runs the update check against a local HTTPS server and judges it by what the fake shell, the
// captured log and the server's request list recorded. A newer release ends in an event, no
// release in a log line alone, and a failure in an error toast that goes through the log
// collector; the page's check instead returns JSON to its caller. The fixture puts the shell, the
// collector and the updater options in place first, and a test that needs one of them missing
// takes it away itself.
const std::string Hint =
    "\n\nHint: this often means the update signature (.sig) doesn't match the bundle, or the pubkey in "
    "CMakeCache.txt (QM_UPDATE_PUBKEY) doesn't match the signing key used to generate the .sig.";

TEST_F(UpdaterTest, StartupCheckAnnouncesANewerVersion) {
    struct Case {
        const char* name;
        nlohmann::json extra;
        std::string payload;
        std::string info_line;
    };
    // Payloads are compared as text, so key order and spacing count. In the second row ".250"
    // shortens to ".25" and the offset stays: the day remains 2025-12-31, although in UTC it is
    // already 2026-01-01 04:35:09. A missing date is null in the payload but empty in the log
    // line, and null notes become an empty body.
    const std::vector<Case> cases = {
        {"notes and date",
         {{"notes", "Faster downloads"}, {"pub_date", "2025-03-01T09:30:00Z"}},
         R"({"body":"Faster downloads","current_version":"0.17.0","date":"2025-03-01 9:30:00.0 +00:00:00","version":"0.18.0"})",
         "date=2025-03-01, info: Faster downloads"},
        {"offset and fraction kept as given",
         {{"notes", ""}, {"pub_date", "2025-12-31T23:05:09.250-05:30"}},
         R"({"body":"","current_version":"0.17.0","date":"2025-12-31 23:05:09.25 -05:30:00","version":"0.18.0"})",
         "date=2025-12-31, info: "},
        {"neither notes nor date",
         {{"notes", nullptr}},
         R"({"body":"","current_version":"0.17.0","date":null,"version":"0.18.0"})",
         "date=, info: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again by hand for each row, so that a new shell starts with no events and the count
        // of one below holds. logs_ is not renewed and keeps the lines of earlier rows.
        SetUp();
        offer("0.18.0", Artifact, keys_.sign(Artifact), c.extra);
        updater::check_for_updates_on_startup(options());
        // Read without waiting: the direct call must have emitted its event by the time it
        // returns.
        const auto events = shell_->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "update_available");
        EXPECT_EQ(events[0].payload, c.payload);
        EXPECT_THAT(logs_.messages("INFO", "app_lib"),
                    Contains("[UpdateCheck][Op:CheckForUpdates] Versions: current=0.17.0, latest=0.18.0, "
                             "update_available=true, " +
                             c.info_line));
        EXPECT_THAT(logs_.messages("DEBUG", "app_lib"),
                    Contains("[UpdateCheck][Op:CheckForUpdates] Emitted update_available event to frontend"));
    }
}

// The task start-up runs: one announcement per process, and the page's check installed.
TEST_F(UpdaterTest, StartupTaskAnnouncesOncePerProcess) {
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    // This call takes no options, so it depends on those SetUp stored with set_updater_options,
    // above all the zero delay and the CA file of the local server.
    updater::start_update_check_task();
    updater::start_update_check_task();
    // The check runs in the background here, so the event has to be waited for.
    EXPECT_EQ(shell_->wait_for_events("update_available", 1).size(), 1u);
    // Once the started check has ended, the server has seen one check: the second start started none.
    ASSERT_TRUE(test::eventually([&] {
        // Polled because the line may be logged after the event was seen. The count must be
        // exactly one.
        return std::ranges::count(logs_.messages("DEBUG", "app_lib"),
                                  "[UpdateCheck][Op:CheckForUpdates] Emitted update_available event to frontend") == 1;
    }));
    // The single request is the check itself: announcing a release does not download its artifact.
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(shell_->events_named("update_available").size(), 1u);

    // std::promise cannot be copied. Holding it through a shared_ptr keeps the callback copyable
    // and the promise alive until the callback has run.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    app::dispatch_shell_operation(shell_, "main", "shell:updater.check", nlohmann::json::object(),
                                  [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    // get() has no time-out, so the test hangs if the operation never calls back.
    auto answer = promise->get_future().get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["version"], "0.18.0");
    // TearDown does not clear the page operations, so they would otherwise stay installed for
    // later tests in this process.
    app::set_updater_operations({});
}

TEST_F(UpdaterTest, StartupCheckWithNothingNewerEmitsNothing) {
    // Status 204, no content, is how the endpoint says that there is no newer release.
    server_.set_reply(CheckPath, {.status = 204});
    updater::check_for_updates_on_startup(options());
    EXPECT_THAT(shell_->events(), IsEmpty());
    EXPECT_THAT(logs_.messages("INFO", "app_lib"), Contains("[UpdateCheck][Op:CheckForUpdates] No update available"));
}

TEST_F(UpdaterTest, StartupCheckFailureQueuesAToast) {
    struct Case {
        const char* name;
        HttpsReply reply;
        std::string message;
    };
    // The hint depends on words in the error text. The second row's error names "signature" and
    // gets it; the third is also an invalid record, but its error holds none of those words.
    const std::vector<Case> cases = {
        {"network-side failure: no hint",
         {.status = 500},
         "Update check failed: the update endpoint answered with status code 500"},
        {"release without a signature: hint",
         {.body = R"({"version":"0.18.0","url":"https://127.0.0.1/x"})"},
         "Update check failed: invalid release record from the update endpoint: the release record has no "
         "\"signature\"" +
             Hint},
        {"malformed version: no hint",
         {.body = R"({"version":18,"url":"u","signature":"s"})"},
         "Update check failed: invalid release record from the update endpoint: \"version\" of the release record "
         "is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        server_.set_reply(CheckPath, c.reply);
        updater::check_for_updates_on_startup(options());
        // The toast reaches the shell by way of the log collector, so it is waited for.
        const auto toasts = shell_->wait_for_events("show_notification", 1);
        ASSERT_EQ(toasts.size(), 1u);
        const auto toast = nlohmann::json::parse(toasts[0].payload);
        EXPECT_EQ(toast["title"], "Update Check Failed");
        EXPECT_EQ(toast["type"], "error");
        EXPECT_EQ(toast["display"], "toast");
        EXPECT_EQ(toast["message"], c.message);
        EXPECT_THAT(shell_->events_named("update_available"), IsEmpty());
        // Recovers the bare error from the toast text: the first substr cuts off the hint, or
        // keeps everything when there is no blank line, and the second drops the 21 characters of
        // "Update check failed: ". The first row leaves "the update endpoint answered with status
        // code 500".
        const std::string error_text = c.message.substr(0, c.message.find("\n\n")).substr(21);
        EXPECT_THAT(logs_.messages("ERROR", "app_lib::logger"),
                    Contains("[UpdateCheck][Op:CheckForUpdates] Exception: " + error_text));
    }
}

TEST_F(UpdaterTest, StartupCheckFailureBeforeTheCollectorOnlyLogs) {
    // Takes away the collector that SetUp installed, as if the check failed before start-up had
    // created one. The error must still reach the log.
    logger::LOG_COLLECTOR.reset_for_tests();
    server_.set_reply(CheckPath, {.status = 500});
    updater::check_for_updates_on_startup(options());
    EXPECT_THAT(logs_.messages("DEBUG", "app_lib"),
                Contains("[UpdateCheck][Op:CheckForUpdates] No notification of the failure: nothing collects "
                         "notifications yet"));
    EXPECT_THAT(shell_->events(), IsEmpty());
    EXPECT_THAT(logs_.messages("ERROR", "app_lib::logger"),
                Contains("[UpdateCheck][Op:CheckForUpdates] Exception: the update endpoint answered with status "
                         "code 500"));
}

TEST_F(UpdaterTest, StartupCheckWithoutApplicationOnlyLogs) {
    app::APP_HANDLE.reset_for_tests();
    updater::check_for_updates_on_startup(options());
    EXPECT_THAT(logs_.messages("INFO", "app_lib"), Contains("APP_HANDLE is not set"));
    // The options still point at the local server, so a request would show up here: the check must
    // stop before it contacts the endpoint.
    EXPECT_TRUE(server_.requests().empty());
}

// A build without an update key: one Info line, no request, no toast, no announcement; the page's
// check says so instead of failing, and install_update_now refuses.
TEST_F(UpdaterTest, WithoutAnUpdateKeySelfUpdateIsSwitchedOff) {
    // A newer release is on offer on purpose, so the silence checked below can come only from the
    // missing key.
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    // APP_HANDLE holds this same shell, so the change takes effect without setting the handle
    // again.
    shell_->mutable_context().updater.pubkey = "";
    const std::string SwitchedOff = "self-update is switched off (this build has no update key)";

    updater::start_update_check_task();
    // Read straight after the start, so the line has to be logged before start_update_check_task
    // returns.
    EXPECT_THAT(logs_.messages("INFO", "app_lib"),
                Contains("[UpdateCheck][Op:CheckForUpdates] No update check runs: " + SwitchedOff).Times(1));

    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    app::dispatch_shell_operation(shell_, "main", "shell:updater.check", nlohmann::json::object(),
                                  [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    auto answer = promise->get_future().get();
    ASSERT_TRUE(answer) << answer.error();
    // A successful answer of its own kind, distinct from an error and from the null that means no
    // newer release.
    EXPECT_EQ(*answer, nlohmann::json({{"selfUpdate", "off"}}));
    app::set_updater_operations({});

    auto install = invoke(shell_, "install_update_now");
    // Two layers: the command must have answered at all, and that answer must be an error.
    ASSERT_TRUE(install && !*install);
    EXPECT_EQ(install->error(), "Failed to get updater: " + SwitchedOff);

    EXPECT_TRUE(server_.requests().empty());
    EXPECT_THAT(shell_->events(), IsEmpty());
}

TEST(UpdateCheckHint, MatchesTheHintWordsInAnyCase) {
    // "publickey" gets no hint because the words looked for are "pubkey" and "public key" with its
    // space.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Signature mismatch", true},  {"bad MINISIGN file", true},
        {"the PubKey is wrong", true}, {"Verification failed", true},
        {"unknown PUBLIC KEY", true},  {"network error while requesting https://x: Could not resolve host", false},
        {"publickey", false},
    };
    for (const auto& [text, hinted] : cases)
        EXPECT_EQ(updater::update_check_hint(text), hinted ? Hint : "") << text;
}

TEST_F(UpdaterTest, PageCheckAnswersTheReleaseOrNull) {
    // The signature is not one made by keys_, and the check still succeeds: this step reports the
    // release without verifying the artifact.
    offer("0.18.0", Artifact, "c2ln", {{"notes", "Notes"}, {"pub_date", "2025-03-01T09:30:00Z"}});
    auto answer = updater::page_update_check(shell_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["version"], "0.18.0");
    EXPECT_EQ((*answer)["current_version"], "0.17.0");
    EXPECT_EQ((*answer)["body"], "Notes");
    // The page's check keeps the date as the record gave it, unlike the start-up event, which
    // rewrites it as "2025-03-01 9:30:00.0 +00:00:00".
    EXPECT_EQ((*answer)["date"], "2025-03-01T09:30:00Z");
    EXPECT_EQ((*answer)["rawJson"]["url"], server_.url(ArtifactPath));

    server_.set_reply(CheckPath, {.status = 204});
    answer = updater::page_update_check(shell_);
    ASSERT_TRUE(answer);
    // No newer release is a success holding JSON null, so callers must test for null before
    // reading fields.
    EXPECT_TRUE(answer->is_null());
}

}  // namespace
}  // namespace qm::test
