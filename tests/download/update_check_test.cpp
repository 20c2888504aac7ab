/*
 * Checks the comparison between the version recorded in a game's installation folder and the
 * latest one reported by the API. The fixture saves a config that maps three games to folders, and
 * each test writes a record there, scripts the API's reply and compares the whole answer as JSON
 * text. A missing or unreadable record yields a null version, whereas an API failure rejects the
 * check. The last test sends the same question through the shell command.
 */
#include "download/update_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/cells.hpp"
#include "config/config.hpp"
#include "config/installation.hpp"
#include "fixtures/fake_api.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using test::Reply;

class UpdateCheckTest : public ::testing::Test {
protected:
    // The server address and the config cache outlive a single test, so both are reset before this
    // test's values go in. The folder for the default game is keyed "zerithmain", although its
    // version is requested under "zerith".
    void SetUp() override {
        app::SERVER_URL.reset_for_tests();
        app::SERVER_URL.set(api_.url());
        config::reset_config_cache_for_tests();
        config::Config c;
        for (const char* app : {"zerithmain", "zerith_classic", "wow"}) {
            std::filesystem::create_directories(folder(app));
            c.install_dirs[app] = folder(app).string();
        }
        config::save_config(c);
        // Shortens the waits between retries, so that tests with failing replies stay quick.
        timing_.fetch_retry_unit = test::scaled(1ms);
    }
    void TearDown() override { config::reset_config_cache_for_tests(); }

    std::filesystem::path folder(const std::string& app) const { return home_.home() / "games" / app; }
    // Writes the record into the folder of `app`; `stored_app` lets the record name a different
    // game from the folder it lies in. The ASSERT leaves only this helper, so the calling test
    // carries on after a failed save.
    void record(const std::string& app, std::optional<std::string> version, std::string stored_app = {}) {
        config::Installation r{stored_app.empty() ? app : stored_app, std::move(version)};
        ASSERT_TRUE(r.save_to_dir(folder(app)));
    }
    // Turns both outcomes into text, so one string comparison covers the values, the key order and
    // the rejection message.
    std::string check(std::optional<std::string> game_id) {
        auto s = check_game_update(game_id, timing_);
        return s ? s->to_json().dump() : "rejected: " + s.error();
    }

    test::TempHome home_;
    test::FakeApi api_;
    api::ApiTiming timing_;
};

// Versions are compared as exact text, not by order. Against a recorded "1.0.0", the lower "0.9"
// and even "1.0.0 " with a trailing space count as updates, while a null latest version does not.
TEST_F(UpdateCheckTest, ComparesTheRecordWithTheLatestVersionExactly) {
    record("zerithmain", "1.0.0");
    const std::pair<nlohmann::json, const char*> cases[] = {
        {"1.0.0", R"({"currentVersion":"1.0.0","latestVersion":"1.0.0","updateAvailable":false})"},
        {"1.0.1", R"({"currentVersion":"1.0.0","latestVersion":"1.0.1","updateAvailable":true})"},
        {"1.0.0 ", R"({"currentVersion":"1.0.0","latestVersion":"1.0.0 ","updateAvailable":true})"},
        {"0.9", R"({"currentVersion":"1.0.0","latestVersion":"0.9","updateAvailable":true})"},
        {nullptr, R"({"currentVersion":"1.0.0","latestVersion":null,"updateAvailable":false})"},
    };
    for (const auto& [latest, expected] : cases) {
        api_.script("/version/zerith", {Reply::json({{"version", latest}})});
        EXPECT_EQ(check(std::nullopt), expected) << latest.dump();
    }
    // A numeric version in the reply is turned into text, so 2 equals the recorded "2".
    api_.script("/version/zerith", {Reply::json({{"version", 2}})});
    record("zerithmain", "2");
    EXPECT_EQ(check("zerithmain"), R"({"currentVersion":"2","latestVersion":"2","updateAvailable":false})");
}

// Without a recorded version no update is offered, even though the API knows "1.0.1". The request
// counts confirm that each edition asked its own address once.
TEST_F(UpdateCheckTest, EachEditionUsesItsFolderAndSlug) {
    record("zerith_classic", std::nullopt);
    record("wow", "10.2", "zerithmain");  // another game's record still gives its version
    api_.set_version("zerith_classic", "1.0.1");
    api_.set_version("wow", "10.3");
    EXPECT_EQ(check("zerith_classic"), R"({"currentVersion":null,"latestVersion":"1.0.1","updateAvailable":false})");
    EXPECT_EQ(check(" WOW "), R"({"currentVersion":"10.2","latestVersion":"10.3","updateAvailable":true})");
    EXPECT_EQ(api_.requests_to("/version/zerith_classic").size(), 1u);
    EXPECT_EQ(api_.requests_to("/version/wow").size(), 1u);
}

TEST_F(UpdateCheckTest, AnUnreadableRecordIsNoVersion) {
    // A record that cannot be parsed is treated like an absent one; the check still succeeds.
    test::write_file(folder("zerithmain") / "installation.quilm", "\x01");
    api_.set_version("zerith", "1");
    EXPECT_EQ(check(std::nullopt), R"({"currentVersion":null,"latestVersion":"1","updateAvailable":false})");
}

TEST_F(UpdateCheckTest, WithoutAFolderTheRecordIsLookedForInTheWorkingFolder) {
    // Replaces the fixture's config with one that has no folders, so the lookup falls back to the
    // working folder.
    config::save_config(config::Config{});
    test::TempDir cwd;
    ASSERT_TRUE((config::Installation{"wow", "7"}.save_to_dir(cwd.path())));
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    api_.set_version("zerith", "8");
    const std::string answer = check(std::nullopt);
    // The working folder belongs to the whole process, so it is restored before the expectation
    // and before `cwd` is removed.
    std::filesystem::current_path(before);
    EXPECT_EQ(answer, R"({"currentVersion":"7","latestVersion":"8","updateAvailable":true})");
}

TEST_F(UpdateCheckTest, ApiFailuresRejectWithTheirText) {
    record("zerithmain", "1");
    api_.script("/version/zerith", {Reply::with_status(503)});
    EXPECT_EQ(check(std::nullopt), "rejected: Server error: Server error: 503 Service Unavailable");
    api_.script("/version/zerith", {Reply::with_status(404)});
    EXPECT_EQ(check(std::nullopt), "rejected: Server error: Unexpected status: 404 Not Found");
    // Forgets the earlier requests, so the count below covers only the reply without a version.
    // That count of 1 shows such a reply is not retried.
    api_.clear_requests();
    api_.script("/version/zerith", {Reply::json(nlohmann::json::object())});
    EXPECT_THAT(check(std::nullopt), ::testing::StartsWith("rejected: HTTP request error: "));
    EXPECT_EQ(api_.requests_to("/version/zerith").size(), 1u);
}

TEST_F(UpdateCheckTest, CommandAnswersTheThreeKeysInOrder) {
    auto shell = std::make_shared<test::FakeShell>();
    api_.set_version("zerith", "1.4.3");
    auto r = test::invoke(shell, "check_game_update_command", {{"gameId", nullptr}});
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(r->value().dump(), R"({"currentVersion":null,"latestVersion":"1.4.3","updateAvailable":false})");

    record("zerithmain", "1.4.2");
    r = test::invoke(shell, "check_game_update_command", {{"gameId", "zerith"}});
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(r->value().dump(), R"({"currentVersion":"1.4.2","latestVersion":"1.4.3","updateAvailable":true})");

    // Null selects the default game, but an id of the wrong type is rejected.
    r = test::invoke(shell, "check_game_update_command", {{"gameId", 5}});
    ASSERT_TRUE(r && !r->has_value());
}

}  // namespace
}  // namespace qm::download
