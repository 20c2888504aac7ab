/*
 * Checks the per-game installation state: a busy flag and a stage number for each game, changed
 * either through shell commands or by calling the functions directly. Both routes reach the same
 * process-wide maps, so the fixture empties them around each test. Events go to a fake shell
 * installed as the application handle, and the tests read them back as name and payload text.
 * Storing a stage and resetting a game send events, while setting the flag sends none. The last
 * tests cover the guard that lets one game be busy at a time and the generation check that
 * protects a newer run.
 */
#include "download/state.hpp"

#include <gtest/gtest.h>

#include "app/cells.hpp"
#include "logger/log.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"

namespace qm::download {
namespace {

using app::Json;

class InstallationStateTest : public ::testing::Test {
protected:
    // The functions under test take no shell argument, so their events reach `shell_` only through
    // the application handle. It is reset first so that this test's shell replaces the one left by
    // the previous test.
    void SetUp() override {
        reset_installation_maps_for_tests();
        app::APP_HANDLE.reset_for_tests();
        app::APP_HANDLE.set(shell_);
    }
    void TearDown() override { reset_installation_maps_for_tests(); }

    // Runs a command that is expected to succeed. A rejection is recorded as a test failure and
    // comes back as the string "rejected", so the caller's comparison fails too. Tests that expect
    // a rejection call `test::invoke` themselves.
    Json call(const std::string& name, const Json& args = Json::object()) {
        auto r = test::invoke(shell_, name, args);
        EXPECT_TRUE(r.has_value()) << name;
        EXPECT_TRUE(r->has_value()) << name << " rejected: " << r->error();
        return r->value_or(Json("rejected"));
    }
    std::vector<std::string> event_texts() const {
        std::vector<std::string> out;
        for (const auto& e : shell_->events())
            out.push_back(e.name + " " + e.payload);
        return out;
    }

    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
};

// A game with no entry is not an error: the flag reads false, the stage 0 and the active game
// null.
TEST_F(InstallationStateTest, GamesWithoutEntriesReadFalseAndZero) {
    EXPECT_EQ(call("get_installation_state_command"), Json(false));
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", "wow"}}), Json(0));
    EXPECT_EQ(call("get_active_download_game_id"), Json(nullptr));
}

// Ids are trimmed and lower-cased, and a missing, null or unknown id means "zerith". So the stage
// stored under "  ZeRiTh " is read back for "something else", while "zerith_classic" and "wow"
// keep entries of their own and still read 0.
TEST_F(InstallationStateTest, GameIdsAreCanonicalised) {
    call("set_installation_state_value_command", {{"state", 4}, {"message", "m"}, {"gameId", "  ZeRiTh "}});
    EXPECT_EQ(call("get_installation_state_value_command"), Json(4));
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", nullptr}}), Json(4));
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", "something else"}}), Json(4));
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", "zerith_classic"}}), Json(0));
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", "wow"}}), Json(0));
    // The event carries the canonical id, not the caller's spelling, and the five reads add no
    // events.
    EXPECT_EQ(event_texts(),
              std::vector<std::string>{R"(set_installation_state_value {"gameId":"zerith","message":"m","state":4})"});
}

// A stage is a signed 8-bit number with no check against known stages: 9 and the lower limit -128
// are kept, while 200 is rejected because it exceeds 127.
TEST_F(InstallationStateTest, StageValuesAreStoredUnchangedWithinEightBits) {
    call("set_installation_state_value_command", {{"state", 9}, {"message", "nine"}, {"gameId", "wow"}});
    call("set_installation_state_value_command", {{"state", -128}, {"message", ""}, {"gameId", "zerith_classic"}});
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", "wow"}}), Json(9));
    EXPECT_EQ(call("get_installation_state_value_command", {{"gameId", "zerith_classic"}}), Json(-128));

    // 2^63 and 2^64 - 1 must not wrap to negative stages.
    for (const Json& bad :
         {Json{{"state", 200}, {"message", "x"}}, Json{{"state", 1}}, Json{{"message", "x"}},
          Json{{"state", "1"}, {"message", "x"}}, Json{{"state", 18446744073709551615ull}, {"message", "x"}},
          Json{{"state", 9223372036854775808ull}, {"message", "x"}}}) {
        auto r = test::invoke(shell_, "set_installation_state_value_command", bad);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value()) << bad.dump();
    }
    // The rejected inputs name no game, so any that got through would have changed "zerith". Its
    // 0, and an event count still at the two valid calls, show that a rejection neither stores nor
    // announces anything.
    EXPECT_EQ(call("get_installation_state_value_command"), Json(0));
    EXPECT_EQ(shell_->events().size(), 2u);
    EXPECT_EQ(shell_->events()[1].payload, R"({"gameId":"zerith_classic","message":"","state":-128})");
}

TEST_F(InstallationStateTest, FlagCommandSetsWithoutEvents) {
    call("set_installation_state_command", {{"state", true}, {"gameId", "wow"}});
    EXPECT_EQ(call("get_installation_state_command", {{"gameId", "WoW"}}), Json(true));
    EXPECT_EQ(call("get_installation_state_command"), Json(false));
    // The active game follows from the flag alone; no stage was ever set for "wow".
    EXPECT_EQ(call("get_active_download_game_id"), Json("wow"));
    EXPECT_TRUE(shell_->events().empty());

    auto r = test::invoke(shell_, "set_installation_state_command", {{"gameId", "wow"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

// Equal stage and message are not merged: two identical calls give two events.
TEST_F(InstallationStateTest, RepeatedStagesAreEachAnnounced) {
    set_installation_state_value("zerith", 5, "Check for existing files 2/3");
    set_installation_state_value("zerith", 5, "Check for existing files 2/3");
    EXPECT_EQ(shell_->events_named("set_installation_state_value").size(), 2u);
}

// Reset clears both the flag and the stage. The expected list also fixes the order: the stage
// event with 0 and an empty message comes before the file input event, and setting the flag at the
// start adds nothing.
TEST_F(InstallationStateTest, ResetClearsTheGameAndAnnouncesIt) {
    set_installation_state("zerith", true);
    set_installation_state_value("zerith", 7, "Downloading Files");
    reset_installation_state("zerith");
    EXPECT_FALSE(installation_state("zerith"));
    EXPECT_EQ(installation_state_value("zerith"), 0);
    EXPECT_EQ(active_download_game_id(), std::nullopt);
    EXPECT_EQ(event_texts(),
              (std::vector<std::string>{
                  R"(set_installation_state_value {"gameId":"zerith","message":"Downloading Files","state":7})",
                  R"(set_installation_state_value {"gameId":"zerith","message":"","state":0})",
                  R"(installationFileInputState {"gameId":"zerith","state":false})",
              }));
}

TEST_F(InstallationStateTest, FailedEmitsAreLoggedAndTheStateStands) {
    std::vector<std::string> lines;
    // The capture holds a reference to `lines`, so it has to be removed before that vector goes
    // out of scope.
    log::set_capture([&](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
    log::configure({.min_level = log::Level::Info, .to_stdout = false});
    shell_->fail_emits("window gone");
    reset_installation_state("wow");
    log::set_capture(nullptr);
    EXPECT_EQ(installation_state_value("wow"), 0);
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    // Both messages must appear, which shows that a failed first emit does not keep the reset from
    // trying the second.
    EXPECT_NE(all.find("[app_lib::download][ERROR] Failed to emit installation state value: window gone"),
              std::string::npos)
        << all;
    EXPECT_NE(
        all.find("[ERROR] [Installation][Op:ResetState] Failed to emit installation file input state: window gone"),
        std::string::npos)
        << all;
}

// The guard looks across games: while "zerith" is marked, "wow" is refused and stays unmarked.
// Clearing the flag of "zerith" frees the guard again.
TEST_F(InstallationStateTest, BusyGuardMarksOnlyWhenNoGameIsMarked) {
    EXPECT_TRUE(try_mark_downloading("zerith"));
    EXPECT_FALSE(try_mark_downloading("wow"));
    EXPECT_FALSE(installation_state("wow"));
    set_installation_state("zerith", false);
    EXPECT_TRUE(try_mark_downloading("wow"));
}

// A reset that fires late must not wipe out a run started in the meantime. Each mark changes the
// game's generation, so a caller remembers the value from its own run and the reset goes ahead
// only if no mark has followed.
TEST_F(InstallationStateTest, DelayedResetSparesANewerRunOfTheSameGame) {
    ASSERT_TRUE(try_mark_downloading("zerith"));
    const auto first_run = mark_generation("zerith");
    reset_installation_state("zerith");  // the first run's end
    ASSERT_TRUE(try_mark_downloading("zerith"));
    set_installation_state_value("zerith", 1, "Prepare download 1/2");

    // The second mark came after `first_run` was taken, so the reset is refused and leaves the
    // flag, stage 1 and the busy guard as they were.
    EXPECT_FALSE(reset_installation_state_if_unmarked_since("zerith", first_run));
    EXPECT_TRUE(installation_state("zerith"));
    EXPECT_EQ(installation_state_value("zerith"), 1);
    EXPECT_FALSE(try_mark_downloading("wow"));

    // Setting the flag through its command marks the game too.
    const auto second_run = mark_generation("zerith");
    set_installation_state("zerith", true);
    EXPECT_FALSE(reset_installation_state_if_unmarked_since("zerith", second_run));

    // With the current generation nothing has been marked since, so the reset takes place.
    EXPECT_TRUE(reset_installation_state_if_unmarked_since("zerith", mark_generation("zerith")));
    EXPECT_FALSE(installation_state("zerith"));
    EXPECT_EQ(installation_state_value("zerith"), 0);
}

}  // namespace
}  // namespace qm::download
