/*
 * Runs the real client against a fake Discord that listens on a Unix socket, and checks what each
 * side sends, what the caller gets back and what is logged. A test first scripts the fake's
 * answers to handshakes and commands, then starts the client with shortened timings, issues
 * commands that block until an answer or a bound, and reads the recorded frames. Log lines are
 * mostly read after the client is gone, when no more can be added. Bounds on elapsed time are
 * lower limits, so a slow machine cannot break them. The last test forks its own peer, since the
 * fake cannot run as another user.
 */
#include "presence/discord_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/fake_discord.hpp"
#include "presence/activity.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::FakeDiscord;
using fixtures::ReceivedFrame;

// The most a test waits for the fake to see something. It guards against a hang and is not an
// expected duration.
constexpr auto FixtureWait = qm::test::SafetyLimit;

// Short pauses; a handshake and an answer bound that a peer which answers never comes near, however slow the machine.
// The tests of a time-out shorten that one.
qm::discord::DiscordTiming quick_timing() {
    qm::discord::DiscordTiming timing;
    // Timings not set here, such as drop_pause_max and stable_connection, keep their defaults; a
    // test that depends on them sets them itself.
    timing.cycle = qm::test::scaled(20ms);
    timing.reconnect_delay = qm::test::scaled(100ms);
    timing.handshake_timeout = qm::test::SafetyLimit;
    timing.answer_timeout = qm::test::SafetyLimit;
    return timing;
}

// Collects what the client logs. The sink keeps a pointer to this object, so it must outlive the
// client: tests declare it before the client, which is then destroyed first.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::function<void(std::string const&)> sink() {
        return [this](std::string const& line) {
            // The client may log while the test thread reads, so both sides take the lock.
            std::lock_guard lock{mutex};
            lines.push_back(line);
        };
    }
    // Returns a copy, so the caller can go through the lines without holding the lock.
    std::vector<std::string> snapshot() {
        std::lock_guard lock{mutex};
        return lines;
    }
};

// Creates and starts a client on the given socket. It does not wait for a connection, so a test
// may pass a path nobody listens on. The id turns up as the string "4242000" in the expected
// handshake.
std::unique_ptr<qm::discord::DiscordClient> start_client(std::string const& socket_path,
                                                         qm::discord::DiscordTiming timing = quick_timing(),
                                                         LogLines* log = nullptr, std::uint64_t id = 4242000) {
    qm::discord::DiscordClientOptions options;
    options.timing = timing;
    options.socket_path = socket_path;
    // Without a collector, log_error keeps the default of the options.
    if (log != nullptr) {
        options.log_error = log->sink();
    }
    auto client = qm::discord::DiscordClient::create(id, std::move(options));
    client->start();
    return client;
}

// Takes the first nonce in the payload by pattern, without parsing the JSON. A payload without one
// gives an empty string, which is_v4 then rejects.
std::string nonce_in(std::string const& payload) {
    std::smatch match;
    // The re delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    static std::regex const pattern{R"re("nonce":"([^"]*)")re"};
    return std::regex_search(payload, match, pattern) ? match[1].str() : std::string{};
}

// Accepts a random UUID in lower case only: the third group must start with 4 (the version) and
// the fourth with 8, 9, a or b (the variant).
bool is_v4(std::string const& text) {
    static std::regex const v4{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
    return std::regex_match(text, v4);
}

// Keeps the order of arrival, so the results can be checked by index.
std::vector<ReceivedFrame> with_opcode(std::vector<ReceivedFrame> const& frames, std::uint32_t opcode) {
    std::vector<ReceivedFrame> out;
    for (auto const& frame : frames) {
        if (frame.opcode == opcode) {
            out.push_back(frame);
        }
    }
    return out;
}

// Builds the eight bytes in front of a payload: opcode, then length, each as 32 bits with the
// lowest byte first. Opcode 1 and length 258 give 01 00 00 00 02 01 00 00. The length need not
// match what follows, which the tests of oversized frames use.
std::string header_of(std::uint32_t opcode, std::size_t length) {
    std::string out;
    for (std::uint32_t value : {opcode, static_cast<std::uint32_t>(length)}) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    }
    return out;
}

TEST(DiscordClient, SendsHandshakeAndCommandsByteForByte) {
    FakeDiscord discord;
    auto client = start_client(discord.socket_path().string());

    // Each call returns only once its answer has come, so after the third one the fake has
    // recorded all the frames: one handshake and three commands.
    ASSERT_TRUE(client->set_activity(qm::discord::activity_for_set("Playing Zerith", "In Game")));
    // With neither text the activity still carries its assets, while clearing leaves out the
    // activity key altogether.
    ASSERT_TRUE(client->set_activity(qm::discord::activity_for_set(std::nullopt, std::nullopt)));
    ASSERT_TRUE(client->clear_activity());

    auto const frames = discord.frames();
    ASSERT_EQ(frames.size(), 4u);
    std::string const pid = std::to_string(::getpid());
    std::string const assets = R"("assets":{"large_image":"logo","large_text":"Quillmar Gaming Network"})";
    // Key order matters, as the comparison is by bytes. The # marks the place of the nonce, which
    // differs on every run.
    std::vector<std::pair<std::uint32_t, std::string>> const expected = {
        {0, R"({"client_id":"4242000","nonce":"#","v":1})"},
        {1, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + pid +
                R"(,"activity":{"state":"In Game","details":"Playing Zerith",)" + assets + R"(}},"nonce":"#"})"},
        {1, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + pid + R"(,"activity":{)" + assets + R"(}},"nonce":"#"})"},
        {1, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + pid + R"(},"nonce":"#"})"},
    };
    std::set<std::string> nonces;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string const nonce = nonce_in(frames[i].payload);
        EXPECT_TRUE(is_v4(nonce)) << frames[i].payload;
        nonces.insert(nonce);
        std::string want = expected[i].second;
        // The sent nonce goes in before the header is built, so the expected length counts its 36
        // characters and not the single mark.
        want.replace(want.find('#'), 1, nonce);
        EXPECT_EQ(frames[i].raw, header_of(expected[i].first, want.size()) + want) << "frame " << i;
        EXPECT_EQ(frames[i].connection, 1);
    }
    // A set drops duplicates, so equal sizes prove that no nonce was used twice, the handshake's
    // included.
    EXPECT_EQ(nonces.size(), frames.size());
}

// Runs one command per case against a differently scripted answer. Unrelated frames must be passed
// over until the bound, while a refusal, broken JSON or a malformed activity must end the command
// with its own text.
TEST(DiscordClient, OnlyTheAnswerCarryingTheCommandsNonceCounts) {
    struct Case {
        char const* name;
        FakeDiscord::Responder responder;
        std::string expected_error;  // empty: success; DiscordAnswerTimeoutText: no answer counts
    };
    auto answer_with_nonce = [](std::string const& nonce) {
        return FakeDiscord::encode(1, R"({"cmd":"SET_ACTIVITY","data":null,"evt":null,"nonce":")" + nonce + "\"}");
    };
    std::vector<Case> const cases = {
        {"event then answer",
         [](ReceivedFrame const& f) -> std::vector<std::string> {
             // The event comes first and must be skipped without ending the wait, so that the real
             // answer behind it still counts.
             return {FakeDiscord::event_frame("ACTIVITY_JOIN"), FakeDiscord::answer_to(f)};
         },
         ""},
        {"event only",
         [](ReceivedFrame const&) -> std::vector<std::string> { return {FakeDiscord::event_frame("ACTIVITY_JOIN")}; },
         qm::discord::DiscordAnswerTimeoutText},
        {"answer for another nonce",
         [&](ReceivedFrame const&) -> std::vector<std::string> {
             // Well formed in every respect but the nonce, so only a comparison with the command's
             // own nonce can turn it down.
             return {answer_with_nonce("00000000-0000-4000-8000-000000000000")};
         },
         qm::discord::DiscordAnswerTimeoutText},
        {"answer without nonce",
         [](ReceivedFrame const&) -> std::vector<std::string> {
             return {FakeDiscord::encode(1, R"({"cmd":"SET_ACTIVITY","data":null,"evt":null})")};
         },
         qm::discord::DiscordAnswerTimeoutText},
        {"error event for the command",
         [](ReceivedFrame const& f) -> std::vector<std::string> {
             // The nonce matches, so this does end the wait, but as a failure: the result is built
             // from the message inside data.
             return {FakeDiscord::encode(1, R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"bad pid"},)"
                                            R"("evt":"ERROR","nonce":")" +
                                                FakeDiscord::nonce_of(f) + "\"}")};
         },
         "Discord refused the command: bad pid"},
        {"payload that is not JSON",
         [](ReceivedFrame const&) -> std::vector<std::string> { return {FakeDiscord::encode(1, "nope")}; },
         "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"activity of the wrong shape",
         [](ReceivedFrame const& f) -> std::vector<std::string> {
             // Nonce and event are those of a success, yet state is a number where text is
             // expected. The returned activity is checked too, and the command fails.
             return {FakeDiscord::encode(1, R"({"cmd":"SET_ACTIVITY","data":{"state":5},"evt":null,"nonce":")" +
                                                FakeDiscord::nonce_of(f) + "\"}")};
         },
         "invalid type: number, expected a string for `state`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiscord discord;
        discord.set_command_responder(c.responder);
        // Where nothing may count as the answer, only the bound ends the wait (by then the wrong answer has come);
        // where the answer counts, the bound is never near.
        auto timing = quick_timing();
        if (c.expected_error == qm::discord::DiscordAnswerTimeoutText) {
            timing.answer_timeout = qm::test::scaled(800ms);
        }
        auto client = start_client(discord.socket_path().string(), timing);
        auto const result = client->set_activity(qm::discord::idle_activity());
        if (c.expected_error.empty()) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected_error);
        }
    }
}

TEST(DiscordClient, LateAnswerIsNeverTakenForTheNextCommand) {
    FakeDiscord discord;
    // The responder is called while the test thread is blocked in a command, so it runs on another
    // thread and takes a lock around the shared list.
    std::mutex mutex;
    std::vector<ReceivedFrame> commands;
    // Stay silent on the first command; answer the second command with the first one's (late) answer only.
    discord.set_command_responder([&](ReceivedFrame const& frame) -> std::vector<std::string> {
        std::lock_guard lock{mutex};
        commands.push_back(frame);
        // The first command's nonce arrives while the second is waiting. A client that took any
        // answer for the current one would report success here.
        if (commands.size() == 2) {
            return {FakeDiscord::answer_to(commands[0])};
        }
        if (commands.size() == 3) {
            return {FakeDiscord::answer_to(frame)};
        }
        // Reached by the first command, and by any after the third: no frame goes back.
        return {};
    });
    // The first two commands end at the bound; the third is answered within it. The first command must reach Discord
    // before its bound passes.
    auto timing = quick_timing();
    timing.answer_timeout = qm::test::scaled(1000ms);
    auto client = start_client(discord.socket_path().string(), timing);

    auto const first = client->set_activity(qm::discord::activity_for_set("Playing Zerith", std::nullopt));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), qm::discord::DiscordAnswerTimeoutText);

    auto const second = client->clear_activity();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), qm::discord::DiscordAnswerTimeoutText);

    // After two commands that ran out of time the client must still work, and the stale answer
    // must not have upset the pairing of commands and answers.
    EXPECT_TRUE(client->set_activity(qm::discord::idle_activity()));
}

// The caller sees the same text whether nobody listens, the handshake hangs or only the command
// stays unanswered. In the first two cases the command must not reach the fake either.
TEST(DiscordClient, SilentOrAbsentDiscordGivesTheTimeOutText) {
    struct Case {
        char const* name;
        bool server;
        bool answer_handshake;
    };
    Case const cases[] = {
        {"no server", false, false},
        {"handshake never answered", true, false},
        {"commands never answered", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiscord discord;
        std::string path = discord.socket_path().string();
        if (!c.server) {
            // The path was taken before this, so the client tries a socket where nobody listens
            // any more.
            discord.stop();
        }
        if (!c.answer_handshake) {
            discord.set_handshake_responder([](ReceivedFrame const&) { return std::vector<std::string>{}; });
        }
        discord.set_command_responder([](ReceivedFrame const&) { return std::vector<std::string>{}; });
        auto timing = quick_timing();
        // Far below the handshake bound of quick_timing, so with a silent handshake it is the
        // command's own bound that ends the wait.
        timing.answer_timeout = qm::test::scaled(400ms);
        LogLines log;
        auto client = start_client(path, timing, &log);

        auto const started = std::chrono::steady_clock::now();
        auto const result = client->set_activity(qm::discord::idle_activity());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), qm::discord::DiscordAnswerTimeoutText);
        // An early failure would be wrong as well: with no connection the client must keep
        // waiting, as Discord might still appear.
        EXPECT_GE(std::chrono::steady_clock::now() - started, timing.answer_timeout);
        // Without a connection the command is never written, not even later.
        client.reset();
        // A command frame is allowed only where the handshake was answered. The client is already
        // gone, so none can arrive after this look.
        EXPECT_TRUE(with_opcode(discord.frames(), 1).empty() || c.answer_handshake);
        if (!c.server) {
            EXPECT_TRUE(log.snapshot().empty()) << "an absent Discord is not an error worth logging";
        }
    }
}

TEST(DiscordClient, ReconnectsWithANewHandshakeAfterDiscordRestarts) {
    FakeDiscord discord;
    auto client = start_client(discord.socket_path().string());
    ASSERT_TRUE(client->set_activity(qm::discord::idle_activity()));

    // The same fake comes back on the same path, and its record of frames and connections carries
    // on across the restart.
    discord.stop();
    discord.start();
    // Without this wait the next command could be issued while the client still holds the dead
    // connection.
    ASSERT_TRUE(discord.wait_for_connections(2, FixtureWait));
    ASSERT_TRUE(client->set_activity(qm::discord::activity_for_set("Playing Zerith", std::nullopt)));

    auto const frames = discord.frames();
    // Handshake and command on the first connection, then the same pair on the second.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].connection, 2);
    EXPECT_EQ(frames[2].opcode, 0u);
    EXPECT_EQ(frames[3].connection, 2);
    EXPECT_EQ(frames[3].opcode, 1u);
    // A new connection needs a new nonce; sending the first handshake again would fail here.
    EXPECT_NE(nonce_in(frames[0].payload), nonce_in(frames[2].payload));
}

TEST(DiscordClient, OversizedLengthHeaderDropsTheConnection) {
    for (bool const during_handshake : {false, true}) {
        SCOPED_TRACE(during_handshake ? "during the handshake" : "after the handshake");
        FakeDiscord discord;
        // The header announces 1 GiB but a single byte follows. The client has to give up on the
        // header alone: if it waited for the rest, the connection would hang.
        std::string const oversized = header_of(1, 1u << 30) + "{";
        if (during_handshake) {
            discord.set_handshake_responder([&](ReceivedFrame const&) { return std::vector<std::string>{oversized}; });
        } else {
            discord.set_command_responder([&](ReceivedFrame const&) { return std::vector<std::string>{oversized}; });
        }
        LogLines log;
        // A dropped connection does not end the wait for an answer: only this bound does. After the handshake, the
        // command must be written before it passes (else it is dropped unsent and the frame never comes), so it
        // stays far above the time that takes.
        auto timing = quick_timing();
        timing.answer_timeout = qm::test::scaled(1s);
        auto client = start_client(discord.socket_path().string(), timing, &log);
        EXPECT_FALSE(client->set_activity(qm::discord::idle_activity()).has_value());
        // A second connection shows that the first was dropped and that the client tried again.
        ASSERT_TRUE(discord.wait_for_connections(2, FixtureWait));
        client.reset();
        auto const lines = log.snapshot();
        ASSERT_FALSE(lines.empty());
        // The fake sends the same frame on later connections too, so only the first line is
        // certain to describe the first break.
        EXPECT_NE(lines.front().find("exceeds the limit"), std::string::npos) << lines.front();
        // rfind with position 0 tests for a prefix. The prefix tells a failed attempt from a break
        // in an established connection.
        EXPECT_EQ(lines.front().rfind(during_handshake ? "Failed to connect: " : "error: ", 0), 0u) << lines.front();
    }
}

// A peer that answers READY and then breaks every connection with a frame too large to read.
void break_every_connection(FakeDiscord& discord) {
    // The responder below copies this string, because it runs after this function has returned.
    std::string const oversized = header_of(1, 1u << 30) + "{";
    discord.set_handshake_responder([oversized](ReceivedFrame const&) {
        return std::vector<std::string>{FakeDiscord::ready_frame(), oversized};
    });
}

TEST(DiscordClient, PeerThatBreaksEveryConnectionGetsGrowingPausesAndOneLogLineWithACount) {
    FakeDiscord discord;
    break_every_connection(discord);
    auto timing = quick_timing();
    // The pause starts at the cycle of 20 ms and doubles with every break; this cap equals the
    // sixth pause, so it does not cut any of the six that are measured.
    timing.drop_pause_max = qm::test::scaled(640ms);
    // No connection here lives for an hour, so none counts as stable and the pause keeps growing.
    timing.stable_connection = 1h;
    LogLines log;
    auto const start = std::chrono::steady_clock::now();
    auto client = start_client(discord.socket_path().string(), timing, &log);
    // Pauses of 20, 40, 80, 160, 320 and 640 ms lie between the first connection and the seventh.
    ASSERT_TRUE(discord.wait_for_connections(7, 4 * FixtureWait));
    // 20 + 40 + 80 + 160 + 320 + 640 = 1260 ms. A client that did not lengthen its pauses would
    // need only about 120 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, qm::test::scaled(1260ms));
    client.reset();

    // Counted after the client has ended, so no further connection can be added between the two
    // readings.
    int const connections = discord.connections_accepted();
    auto const lines = log.snapshot();
    // The first break is logged in full; the repeats are held back and summed up in one line.
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("exceeds the limit"), std::string::npos) << lines[0];
    std::smatch count;
    // The match refers to the characters of lines[1], so that vector has to stay alive while count
    // is used.
    ASSERT_TRUE(std::regex_match(lines[1], count, std::regex{R"(^(.*) \(repeated (\d+) more times\)$)"})) << lines[1];
    EXPECT_EQ(count[1].str(), lines[0]);
    // Every connection broke once; the last may have been cut by the end of the client first.
    EXPECT_GE(std::stoi(count[2].str()), connections - 2);
    // The first break has its own line, so seven breaks give a count of 6, or 5 if the seventh was
    // cut short.
    EXPECT_LE(std::stoi(count[2].str()), connections - 1);
}

TEST(DiscordClientSlow, WaitsHalfASecondAfterADroppedConnectionThenLonger) {
    FakeDiscord discord;
    break_every_connection(discord);
    auto const start = std::chrono::steady_clock::now();
    // The client's default timings, deliberately not scaled: 500 ms before the second connection
    // and 1000 ms before the third make the 1500 ms checked below.
    auto client = start_client(discord.socket_path().string(), qm::discord::DiscordTiming{});
    ASSERT_TRUE(discord.wait_for_connections(3, 4 * FixtureWait));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(DiscordClient, CloseDuringHandshakeFailsTheAttemptAndWaitsBeforeRetrying) {
    FakeDiscord discord;
    discord.set_handshake_responder([](ReceivedFrame const&) -> std::vector<std::string> {
        // Opcode 2 closes the connection. Its payload has to appear unchanged in the log line,
        // which is the only place where the reason is given.
        return {FakeDiscord::encode(2, R"({"code":4000,"message":"Invalid Client ID"})")};
    });
    auto timing = quick_timing();
    // Twice the answer bound, so the command has normally failed before the second attempt starts.
    timing.reconnect_delay = qm::test::scaled(400ms);
    // No connection ever completes: only this bound ends the wait for an answer.
    timing.answer_timeout = qm::test::scaled(200ms);
    LogLines log;
    // Taken before the client starts, so certainly before the failed handshake that the pause follows, however late
    // this thread sees the first connection.
    auto const start = std::chrono::steady_clock::now();
    auto client = start_client(discord.socket_path().string(), timing, &log);

    ASSERT_TRUE(discord.wait_for_connections(1, FixtureWait));
    EXPECT_FALSE(client->set_activity(qm::discord::idle_activity()).has_value());
    ASSERT_TRUE(discord.wait_for_connections(2, FixtureWait));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timing.reconnect_delay);
    // Across both attempts no command may be sent, because neither handshake succeeded.
    EXPECT_TRUE(with_opcode(discord.frames(), 1).empty());
    client.reset();
    auto const lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.front(),
        R"(Failed to connect: Discord closed the connection during the handshake: {"code":4000,"message":"Invalid Client ID"})");
}

// Frames must be put together from pieces, and a ping must be answered even while the client waits
// for something else: first for READY, then for the answer to a command.
TEST(DiscordClient, AnswersPingsAndReassemblesFramesSplitAcrossReads) {
    FakeDiscord discord;
    // The pause lets each piece arrive on its own; written back to back, they could be joined into
    // a single read and the test would prove nothing.
    discord.set_pause_between_writes(qm::test::scaled(60ms));
    discord.set_handshake_responder([](ReceivedFrame const&) -> std::vector<std::string> {
        std::string const ready = FakeDiscord::ready_frame();
        // Five bytes end inside the eight-byte header, after the opcode and one byte of the
        // length.
        return {FakeDiscord::encode(3, R"({"hb":1})"), ready.substr(0, 5), ready.substr(5)};
    });
    discord.set_command_responder([](ReceivedFrame const& f) -> std::vector<std::string> {
        std::string const answer = FakeDiscord::answer_to(f);
        // The cuts fall after 3 bytes, inside the opcode, and after 23, which is the header and 15
        // bytes of the payload.
        return {FakeDiscord::encode(3, R"({"hb":2})"), answer.substr(0, 3), answer.substr(3, 20), answer.substr(23)};
    });
    auto client = start_client(discord.socket_path().string());
    auto const result = client->set_activity(qm::discord::idle_activity());
    ASSERT_TRUE(result.has_value()) << result.error();
    // Handshake, pong, command, pong. The command can return before the fake has read the second
    // pong, hence the wait.
    ASSERT_TRUE(discord.wait_for_frames(4, FixtureWait));

    // A pong carries opcode 4 and must repeat the payload of its ping, in the order of the pings.
    auto const pongs = with_opcode(discord.frames(), 4);
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0].payload, R"({"hb":1})");
    EXPECT_EQ(pongs[1].payload, R"({"hb":2})");
    // A partial frame must not be taken for a broken connection, which would show as a second one.
    EXPECT_EQ(discord.connections_accepted(), 1);
}

TEST(DiscordClient, DiscardingTheClientClosesItsConnection) {
    FakeDiscord discord;
    auto client = start_client(discord.socket_path().string());
    ASSERT_TRUE(client->set_activity(qm::discord::idle_activity()));
    EXPECT_EQ(discord.open_connections(), 1);
    client.reset();
    // The fake notices the closed socket only a little later, so the count is waited for and not
    // read at once.
    EXPECT_TRUE(discord.wait_for_open_connections(0, FixtureWait));
}

// A socket in a shared folder may belong to someone else; such a peer must never see our handshake.
TEST(DiscordClient, RefusesASocketServedByAnotherUser) {
    // Only root may switch the child to another user id; elsewhere the test is skipped and does
    // not fail.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the fake peer as another user";
    }
    qm::test::TempDir const peer_folder;
    std::string const folder = peer_folder.path().string();
    // The child creates its socket in this folder after giving up root, so others need the right
    // to write there.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::string const path = folder + "/discord-ipc-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and the copy stops one byte short, so the path always ends in a
    // NUL. It is filled before the fork so that the child has no strings to build.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    // The first pipe tells the parent that the child is listening; the second brings back how many
    // bytes the child received.
    int ready_pipe[2];
    int report_pipe[2];
    ASSERT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed first: once setuid has given up root, setgid would be refused.
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        int const listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0) {
            ::_exit(3);
        }
        // Sent only after listen has succeeded, so the parent does not start its client before a
        // connection is possible.
        char const ok = 'r';
        (void)!::write(ready_pipe[1], &ok, 1);
        int const connection = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        long total = 0;
        pollfd pfd{connection, POLLIN, 0};
        // Counts until the client closes the connection or stays silent for a second, so the child
        // cannot wait here for ever.
        while (::poll(&pfd, 1, 1000) > 0) {
            ssize_t const n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            total += n;
        }
        (void)!::write(report_pipe[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready_pipe[1]);
    ::close(report_pipe[1]);
    // The parent has closed its own write ends. If the child exits early, this read therefore
    // returns 0 and the assertion fails, where an open end would leave it blocked.
    char ready = 0;
    ASSERT_EQ(::read(ready_pipe[0], &ready, 1), 1);

    LogLines log;
    // The peer is refused, so no answer can come: only this bound ends the wait.
    auto timing = quick_timing();
    timing.answer_timeout = qm::test::scaled(300ms);
    auto client = start_client(path, timing, &log);
    auto const result = client->set_activity(qm::discord::idle_activity());
    // Ending the client before the report is read makes sure that no connection stays open and
    // keeps the child counting.
    client.reset();

    // Starts at -1 so that an unfilled value cannot pass for the expected 0.
    long received = -1;
    ASSERT_EQ(::read(report_pipe[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready_pipe[0]);
    ::close(report_pipe[0]);

    // Zero bytes means that the peer was turned down before the handshake was written, not after
    // it.
    EXPECT_EQ(received, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), qm::discord::DiscordAnswerTimeoutText);
    auto const lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    // The uid is the one the child switched to, so the client must have asked the system who is at
    // the other end.
    EXPECT_EQ(lines.front(), "Failed to connect: the socket's peer runs as another user (uid 65534)");
}

}  // namespace
