// The game process watch: what counts as the game, presence and journal only on a change, a slow Discord holding only
// the check that saw the change, and a real fake game seen while it runs and no longer once it has ended.
#include "game_launcher/process_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "discord_presence/presence_client.hpp"
#include "fixtures/fake_discord.hpp"
#include "game_launcher/fake_games.hpp"
#include "game_launchers/wow/wow_launcher.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/timing.hpp"

namespace qm::game_launcher {
namespace {

using nlohmann::json;

// Records the presence calls; answers with `failure` when one is set.
struct RecordedPresence {
    // Guards the list of calls, since overlapping checks may report from several threads. The
    // failure is set by the test before its checks begin.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::optional<std::string> failure;

    // Both callbacks capture this object, so it must outlive the watch that receives them.
    PresenceCalls calls_for_watch() {
        return {[this](std::optional<std::string> details,
                       std::optional<std::string> state) -> std::expected<void, std::string> {
                    std::lock_guard lock{mutex};
                    // A missing value is written as "-"; a start of Zerith gives "set:Playing
                    // Zerith|In Game". The call is recorded before a failure is returned, so
                    // failed calls are counted too.
                    calls.push_back("set:" + details.value_or("-") + "|" + state.value_or("-"));
                    if (failure)
                        return std::unexpected(*failure);
                    return {};
                },
                [this]() -> std::expected<void, std::string> {
                    std::lock_guard lock{mutex};
                    calls.push_back("clear");
                    if (failure)
                        return std::unexpected(*failure);
                    return {};
                }};
    }
    std::vector<std::string> taken() {
        std::lock_guard lock{mutex};
        // Empties the list as it is read, so each expectation covers just the calls made since the
        // one before.
        return std::exchange(calls, {});
    }
};

// A process list the test sets.
struct Processes {
    std::mutex mutex;
    std::vector<std::string> names;

    ProcessNames lister() {
        // Returns a copy made under the lock, so a check can go through the names while the test
        // sets new ones.
        return [this] {
            std::lock_guard lock{mutex};
            return names;
        };
    }
    void set(std::vector<std::string> now) {
        std::lock_guard lock{mutex};
        names = std::move(now);
    }
};

class Watch : public testing::Test {
protected:
    // The journal entries are written by tasks of their own.
    std::vector<json> journal_after(std::size_t count) {
        // Waits for at least this many entries and returns what is there, so a caller that
        // compares the size or the content also notices a surplus entry already written. On a
        // timeout the test is marked as failed and goes on with the shorter list.
        EXPECT_TRUE(test::eventually([&] { return journal_.entries().size() >= count; }));
        return journal_.entries();
    }

    test::RecordedJournal journal_;
    test::LogCapture log_;
    Processes processes_;
    RecordedPresence presence_;
    // Declared last because it is built from the members above and holds callbacks into them; it
    // is therefore also destroyed first.
    GameWatch watch_{processes_.lister(), presence_.calls_for_watch(), journal_.sink()};
};

TEST_F(Watch, WhatCountsAsTheGame) {
    struct Case {
        std::optional<std::string> game_id;
        std::vector<std::string> names;
        bool running;
    };
    // Case is ignored and the name may sit inside a longer one, so "my-zerith.bin-helper" counts,
    // while plain "zerith" lacks the ".bin" and does not. An unknown or absent id is checked as
    // Zerith; "wow" looks for its own names, including "WowClassic.exe".
    const std::vector<Case> cases = {
        {std::nullopt, {"ZERITH.bin"}, true},
        {"zerith", {"bash", "Zerith.bin"}, true},
        {"zerith_classic", {"zerith.bin"}, true},
        {"nonsense", {"my-zerith.bin-helper"}, true},
        {"", {"quillmar-zerith-launcher", "zerith"}, false},
        {"wow", {"Wow.exe"}, true},
        {"wow", {"WowClassic.exe"}, true},
        {"wow", {"zerith.bin"}, false},
        {std::nullopt, {"Wow.exe"}, false},
        {std::nullopt, {}, false},
    };
    // One watch serves all the cases, so its flag carries over from one to the next. That does not
    // matter here, as each answer comes from the list just set.
    for (const auto& c : cases) {
        processes_.set(c.names);
        EXPECT_EQ(watch_.check_game_running(c.game_id), c.running)
            << c.game_id.value_or("(none)") << " " << testing::PrintToString(c.names);
    }
    processes_.set({"zerith.bin"});
    EXPECT_TRUE(watch_.check_zerith_process());
    processes_.set({"Wow.exe"});
    EXPECT_FALSE(watch_.check_zerith_process());
}

TEST_F(Watch, ActsOnlyWhenTheAnswerChanges) {
    // Before the first check there is no answer to repeat, and the flag reads false.
    EXPECT_FALSE(watch_.is_game_running());
    EXPECT_FALSE(watch_.check_game_running("zerith"));
    EXPECT_TRUE(presence_.taken().empty()) << "no game at the first check is no change";

    processes_.set({"zerith.bin"});
    EXPECT_TRUE(watch_.check_game_running("zerith"));
    EXPECT_TRUE(watch_.check_game_running("zerith"));
    EXPECT_TRUE(watch_.is_game_running());
    // Two checks found the game but one call was made: the second gave the same answer as the
    // first.
    EXPECT_EQ(presence_.taken(), std::vector<std::string>{"set:Playing Zerith|In Game"});

    // One flag for all games: the World of Warcraft page turns it off.
    EXPECT_FALSE(watch_.check_game_running("wow"));
    EXPECT_EQ(presence_.taken(), std::vector<std::string>{"clear"});
    processes_.set({"Wow.exe"});
    EXPECT_TRUE(watch_.check_game_running("wow"));
    EXPECT_EQ(presence_.taken(), std::vector<std::string>{"set:Playing World of Warcraft|In Game"});

    // An entry names the process of the game that was asked about, not of the one seen before.
    // Asking for "wow" while zerith.bin runs therefore journals a stop of "Wow.exe".
    const std::vector<json> expected = {
        {{"event", "game_started"}, {"payload", {{"process", "zerith.bin"}}}},
        {{"event", "game_stopped"}, {"payload", {{"process", "Wow.exe"}}}},
        {{"event", "game_started"}, {"payload", {{"process", "Wow.exe"}}}},
    };
    auto journal = journal_after(3);
    // Each entry has a task of its own, so their order is not fixed.
    std::sort(journal.begin(), journal.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(journal, sorted);
}

TEST_F(Watch, AFailedPresenceCallIsOnlyAWarning) {
    presence_.failure = "Discord is not running";
    processes_.set({"zerith.bin"});
    EXPECT_TRUE(watch_.check_game_running(std::nullopt));
    processes_.set({});
    EXPECT_FALSE(watch_.check_game_running(std::nullopt));
    EXPECT_TRUE(log_.has("[app_lib][WARN]",
                         "[Discord][Op:SetPresence] Failed to set Discord presence: Discord is not running"));
    EXPECT_TRUE(log_.has("[app_lib][WARN]",
                         "[Discord][Op:ClearPresence] Failed to clear Discord presence: Discord is not running"));
    // Both changes are journaled although neither reached Discord.
    EXPECT_EQ(journal_after(2).size(), 2u);
}

TEST_F(Watch, OverlappingChecksSeeOneChange) {
    processes_.set({"zerith.bin"});
    std::atomic<int> running{0};
    std::vector<std::thread> checks;
    for (int i = 0; i < 8; ++i)
        checks.emplace_back([&] { running += watch_.check_game_running("zerith") ? 1 : 0; });
    // Joined before the results are read, and because destroying a thread that is still joinable
    // would end the whole program.
    for (auto& t : checks)
        t.join();
    // Each of the eight checks answers true, yet the change from false to true is acted on once.
    EXPECT_EQ(running.load(), 8);
    EXPECT_EQ(presence_.taken().size(), 1u);
    EXPECT_EQ(journal_after(1).size(), 1u);
}

// A Discord that is slow to answer: each presence command waits in the fake Discord until the test lets one go.
class HeldAnswers {
public:
    fixtures::FakeDiscord::Responder responder() {
        return [this](const fixtures::ReceivedFrame& frame) {
            std::unique_lock lock{mutex_};
            // Permits are counted, so one given before the command arrives is not lost: the wait
            // then ends at once and uses it up. After open() no permit is needed or taken.
            changed_.wait(lock, [&] { return open_ || permits_ > 0; });
            if (!open_)
                --permits_;
            return fixtures::FakeDiscord::default_command(frame);
        };
    }
    void let_one_go() {
        std::lock_guard lock{mutex_};
        ++permits_;
        changed_.notify_all();
    }
    // Every command from now on is answered at once.
    void open() {
        std::lock_guard lock{mutex_};
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int permits_ = 0;
    bool open_ = false;
};

TEST_F(Watch, ASlowDiscordHoldsOnlyTheCheckThatSawTheChange) {
    // A limit for waits that should succeed, so a passing run does not spend it; it has to be
    // generous enough for a busy machine.
    constexpr auto Patience = std::chrono::seconds{60};
    fixtures::FakeDiscord discord;
    test::TempHome home;
    // The Discord client looks for its socket in this folder, so the variable must be set before
    // the service is initialized.
    home.set_env("XDG_RUNTIME_DIR", discord.folder().string());
    presence::PresenceTiming timing;
    timing.discord.cycle = test::scaled(std::chrono::milliseconds{20});
    timing.discord.answer_timeout = std::chrono::minutes{10};  // only the fake Discord's answer ends a wait
    // No sidecar in any folder: the launcher's own Discord client talks to the fake.
    presence::PresenceService service{timing, [] { return std::optional<std::filesystem::path>{}; }};
    ASSERT_TRUE(service.initialize("123"));
    // These two frames are awaited before the holding responder is installed; otherwise the first
    // activity could be held and use up a permit meant for a change.
    ASSERT_TRUE(discord.wait_for_frames(2, Patience));  // handshake and the first activity
    HeldAnswers held;
    discord.set_command_responder(held.responder());
    GameWatch watch{processes_.lister(), PresenceCalls::of(service), journal_.sink()};

    // Both futures are declared before the guard below, so they are destroyed after it. The
    // destructor of a future from std::async waits for its task, and a failed ASSERT can leave a
    // check stuck at Discord; without the guard's open() that wait could last until the ten-minute
    // answer timeout.
    std::future<bool> seeing_change;
    std::future<bool> next_poll;
    struct LetAllGo {
        HeldAnswers& held;
        ~LetAllGo() { held.open(); }  // before the futures wait for their checks
    } let_all_go{held};

    struct Change {
        std::vector<std::string> processes;
        bool running;
        const char* activity;  // the start of the command the change sends
    };
    // Both changes send the same command with this process's pid. A start continues with an
    // "activity" object; an end closes "args" right after the pid, so the absence of an activity
    // is what clears the presence.
    const std::string command = R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(::getpid());
    const std::vector<Change> changes = {
        {{"zerith.bin"}, true, R"(,"activity":{"state":"In Game","details":"Playing Zerith",)"},
        {{}, false, R"(},"nonce")"},
    };
    // Starts at the two frames already received, so the start is awaited as frame 3 and the end as
    // frame 4.
    std::size_t frames = 2;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.running ? "the game starts" : "the game ends");
        processes_.set(change.processes);
        seeing_change = std::async(std::launch::async, [&] { return watch.check_game_running("zerith"); });
        ASSERT_TRUE(discord.wait_for_frames(++frames, Patience));
        // rfind from position 0 tests for a prefix. The rest of the payload, such as the nonce, is
        // left uncompared.
        EXPECT_EQ(discord.frames().back().payload.rfind(command + change.activity, 0), 0u)
            << discord.frames().back().payload;

        // Discord has the command and has not answered: the page's next poll gets the new answer all the same.
        next_poll = std::async(std::launch::async, [&] { return watch.check_game_running("zerith"); });
        ASSERT_EQ(next_poll.wait_for(Patience), std::future_status::ready);
        EXPECT_EQ(next_poll.get(), change.running);
        EXPECT_EQ(watch.is_game_running(), change.running);
        // A zero wait asks whether the check is still running. This comes after the next poll was
        // answered, which shows that the poll did not depend on the first check finishing.
        EXPECT_EQ(seeing_change.wait_for(std::chrono::seconds{0}), std::future_status::timeout)
            << "the check that saw the change answers once Discord has";

        // Exactly one permit for each change, so the command of the second change is held just as
        // the first was.
        held.let_one_go();
        ASSERT_EQ(seeing_change.wait_for(Patience), std::future_status::ready);
        EXPECT_EQ(seeing_change.get(), change.running);
    }
    EXPECT_EQ(discord.frames().size(), frames) << "one presence command per change";
    // A warning here would mean that a held command had ended in an error instead of being
    // answered late.
    for (const auto& line : log_.lines())
        EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    auto journal = journal_after(2);
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<json>{{{"event", "game_started"}, {"payload", {{"process", "zerith.bin"}}}},
                                          {{"event", "game_stopped"}, {"payload", {{"process", "zerith.bin"}}}}}));
}

TEST_F(Watch, SeesALiveGameAndNotAnEndedOne) {
    test::KeepWorkingFolder keep_folder;
    test::TempDir install;
    // Lives until this test ends it.
    const auto game = test::write_fake_game(install.path() / "Wow.exe", "600");
    test::OwnGames games;
    games.add(game);
    // The launcher is called directly with a context, so no stored settings are needed. It is
    // given the same kind of process list as the watch below, limited to this test's own games.
    LaunchEnvironment environment;
    environment.timing.settle = test::LaunchSettle;
    environment.process_names = games.lister();
    LaunchContext context;
    context.application_id = "wow";
    context.install_dir = install.path().native();
    ASSERT_TRUE(game_launchers::WowLauncher{}.launch(context, environment));

    GameWatch watch{games.lister(), presence_.calls_for_watch(), journal_.sink()};
    EXPECT_TRUE(watch.check_game_running("wow"));
    const auto pid = test::recorded_pid(game);
    // Without a recorded pid there is nothing to signal, so the test stops here rather than read
    // an empty value.
    ASSERT_TRUE(pid);
    // The game ends; the launcher's waiter collects it, so no zombie is left to be seen.
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // The signal returns before the process is gone, so the test waits for its end; a check made
    // too early could still find the game.
    EXPECT_TRUE(test::eventually([&] { return !test::process_exists(*pid); }));
    EXPECT_FALSE(watch.check_game_running("wow"));
    EXPECT_EQ(presence_.taken(), (std::vector<std::string>{"set:Playing World of Warcraft|In Game", "clear"}));
    auto journal = journal_after(2);
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<json>{{{"event", "game_started"}, {"payload", {{"process", "Wow.exe"}}}},
                                          {{"event", "game_stopped"}, {"payload", {{"process", "Wow.exe"}}}}}));
}

TEST(WatchCommands, AnswerTheLastCheck) {
    auto shell = std::make_shared<test::FakeShell>();
    EXPECT_EQ(test::invoke(shell, "is_game_running"), app::CommandResult{app::Json(false)});
    // A number where the game id should be a string is refused. The outer value says that the
    // command answered, the inner one that the answer is an error.
    const auto refused = test::invoke(shell, "check_game_running", {{"gameId", 7}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_value());
}

}  // namespace
}  // namespace qm::game_launcher
