// The launch command: the launcher registry, the settings it reads, and its journal records.
#include "game_launcher/launch_command.hpp"

#include <gtest/gtest.h>

#include "game_launcher/fake_games.hpp"
#include "logger/log_collector.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"

namespace qm::game_launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ids are matched exactly: "zerith" is refused although "zerithmain" has a launcher, and "WOW" is
// refused although "wow" has one. An empty id gets the same message, with nothing between its
// quotes.
TEST(LaunchRegistry, RefusesWhatNoLauncherCanStart) {
    EXPECT_EQ(launch(LaunchBuilder{}), std::unexpected(std::string{"LaunchBuilder missing context"}));
    for (const std::string id : {"steam", "zerith", "WOW", ""}) {
        LaunchContext context;
        context.application_id = id;
        EXPECT_EQ(launch(LaunchBuilder{context}),
                  std::unexpected("No launcher registered for application_id '" + id + "'"));
    }
    const auto launchers = registry();
    // An ASSERT, since the two lines below index the list. They also fix its order: Zerith first,
    // World of Warcraft second.
    ASSERT_EQ(launchers.size(), 2u);
    EXPECT_TRUE(launchers[0]->supports("zerithmain"));
    EXPECT_TRUE(launchers[1]->supports("wow"));
}

class LaunchCommand : public testing::Test {
protected:
    // The install folder has a space in its name, so each test using this fixture also covers a
    // path that needs care when the game is started. Tests still have to store the settings
    // themselves with configure_game before they launch.
    void SetUp() override {
        install_ = home_.home() / "games" / "zerith main";
        game_ = test::write_fake_game(install_ / "bin32" / "zerith.bin");
        games_.add(game_);
        environment_.timing.settle = test::LaunchSettle;
        environment_.app = shell_;
        environment_.process_names = games_.lister();
        environment_.server_address = "127.0.0.1";
        environment_.journal = journal_.sink();
    }

    // Builds the context that the journal payloads are compared with. "launchAsAdmin" and
    // "serverType" are fixed here, so a test using it must configure pvp and the administrator
    // flag. A missing game id is passed as nullptr and stands in the record as null.
    json record(const json& game_id, const std::string& launch_args = "") const {
        return json{{"applicationId", "zerithmain"},
                    {"gameId", game_id},
                    {"installDir", install_.native()},
                    {"language", "enu"},
                    {"launchArgs", launch_args},
                    {"launchAsAdmin", true},
                    {"launchPrefix", ""},
                    {"serverType", "pvp"}};
    }

    // Members are destroyed in reverse order, so the temporary home declared first outlives the
    // games and the environment that use paths inside it.
    test::TempHome home_;
    test::KeepWorkingFolder keep_folder_;
    test::RecordedJournal journal_;
    test::LogCapture log_;
    fs::path install_, game_;
    test::OwnGames games_;
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
    LaunchEnvironment environment_;
};

TEST_F(LaunchCommand, JournalsTheRequestAndTheStart) {
    // The spaces around the argument are deliberate: the game receives "-windowed", while the
    // journal keeps " -windowed " as it was stored.
    test::configure_game({.application_id = "zerithmain",
                          .install_dir = install_.native(),
                          .launch_args = " -windowed ",
                          .server_type = "pvp",
                          .launch_as_admin = true});
    ASSERT_TRUE(launch_game(std::nullopt, environment_));
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "Launching game with settings - Language: enu, Server: pvp"));
    // Server type and the administrator flag reach the journal only.
    EXPECT_EQ(test::lines_of(install_ / "bin32" / "args").back(), "-windowed");

    const auto entries = journal_.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["event"], "game_launch_requested");
    EXPECT_EQ(entries[1]["event"], "game_launch_started");
    for (const auto& entry : entries)
        EXPECT_EQ(entry["payload"].dump(), record(nullptr, " -windowed ").dump());
}

TEST_F(LaunchCommand, KeepsTheGameIdAsReceivedAndJournalsAFailure) {
    // Replaces the fake game from SetUp with one whose start is expected to fail, so the refusal
    // comes from the launch and not from missing settings.
    test::write_fake_game(game_, "0");
    test::configure_game({.application_id = "zerithmain",
                          .install_dir = install_.native(),
                          .server_type = "pvp",
                          .launch_as_admin = true});
    EXPECT_EQ(launch_game(" zerith ", environment_), std::unexpected(std::string{"Failed to start game"}));

    const auto entries = journal_.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["event"], "game_launch_requested");
    EXPECT_EQ(entries[0]["payload"], record(" zerith "));
    EXPECT_EQ(entries[1]["event"], "game_launch_failed");
    // A failure wraps the usual record in "context" and puts the error beside it, whereas the
    // request entry has the record itself as its payload. Comparing the dumped text also pins the
    // order of the keys.
    EXPECT_EQ(entries[1]["payload"].dump(),
              json({{"context", record(" zerith ")}, {"error", "Failed to start game"}}).dump());
}

TEST_F(LaunchCommand, RecordsReachTheEventJournalInTheLogFolder) {
    test::TempDir logs;
    // The collector is a global, so one left by an earlier test is dropped before this test sets
    // its own, which writes to the temporary folder.
    logger::LOG_COLLECTOR.reset_for_tests();
    logger::LOG_COLLECTOR.set(std::make_shared<logger::LogCollector>(shell_, logs.path()));
    environment_.journal = write_to_event_journal;
    test::configure_game({.application_id = "zerithmain",
                          .install_dir = install_.native(),
                          .server_type = "pvp",
                          .launch_as_admin = true});
    const auto launched = launch_game("zerith", environment_);
    // Reset before the assertion: a failed ASSERT returns at once and would leave the global
    // collector pointing at a folder that is deleted with this test.
    logger::LOG_COLLECTOR.reset_for_tests();
    ASSERT_TRUE(launched);

    const auto lines = test::lines_of(logs.path() / "event_log.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    const auto requested = json::parse(lines[0]);
    EXPECT_EQ(requested["event"], "game_launch_requested");
    EXPECT_EQ(requested["payload"].dump(), record("zerith").dump());
    EXPECT_EQ(json::parse(lines[1])["event"], "game_launch_started");
}

// Goes through the command table's name rather than launch_game, so no shortened timing can be
// handed in and the default settle time applies.
TEST(LaunchCommandSlow, StartsTheGameThroughTheCommandAfterTheRealSettle) {
    test::TempHome home;
    test::KeepWorkingFolder keep_folder;
    const auto install = home.home() / "wow";
    const auto game = test::write_fake_game(install / "Wow.exe");
    test::OwnGames games;
    games.add(game);
    test::configure_game({.application_id = "wow", .install_dir = install.native()});
    auto shell = std::make_shared<test::FakeShell>();

    const auto started = std::chrono::steady_clock::now();
    const auto result = test::invoke(shell, "launch_game_command", {{"gameId", "wow"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, app::CommandResult{app::Json(nullptr)});
    // A lower bound alone: a slow machine may take longer, but an answer before the settle time
    // would mean the command did not wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, LaunchTiming{}.settle);
    ASSERT_EQ(shell->events_named("game_state_changed").size(), 1u);
    EXPECT_EQ(shell->events_named("game_state_changed")[0].payload, "true");
}

}  // namespace
}  // namespace qm::game_launcher
