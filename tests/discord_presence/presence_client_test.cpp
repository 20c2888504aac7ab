// The launcher's presence client with fake sidecar scripts (real child processes) and, without a sidecar, its own
// Discord client against the fake Discord socket.

#include "discord_presence/presence_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "discord_presence/presence_startup.hpp"
#include "fixtures/fake_discord.hpp"
#include "logger/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::presence {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeDiscord;
using test::eventually;

constexpr auto Patience = test::SafetyLimit;
const std::string ClientId = "123";

// Short pauses; reply, handshake and answer bounds that a peer which answers never comes near, however slow the
// machine. The tests of a time-out shorten that one.
PresenceTiming quick_timing() {
    PresenceTiming timing;
    timing.sidecar_reply_timeout = test::SafetyLimit;
    timing.discord.cycle = test::scaled(20ms);
    timing.discord.reconnect_delay = test::scaled(100ms);
    timing.discord.handshake_timeout = test::SafetyLimit;
    timing.discord.answer_timeout = test::SafetyLimit;
    return timing;
}

// A sidecar stand-in: records each request line in "requests.log" and its pid in "pids" beside itself; `reply` is
// the shell code that answers request number $n.
std::filesystem::path write_sidecar(const std::filesystem::path& folder, const std::string& reply,
                                    const std::string& name = SidecarName) {
    // The loop runs until its input closes, so a sidecar ends when the service lets go of it.
    // Reading with an empty IFS and -r keeps blanks and backslashes, which makes the log an exact
    // copy of each request. The counter rises before the reply code runs, so the first request is
    // number 1.
    const auto path = test::write_file(folder / name,
                                       "#!/bin/sh\n"
                                       "dir=$(dirname \"$0\")\n"
                                       "echo $$ >> \"$dir/pids\"\n"
                                       "n=0\n"
                                       "while IFS= read -r line; do\n"
                                       "  printf '%s\\n' \"$line\" >> \"$dir/requests.log\"\n"
                                       "  n=$((n+1))\n" +
                                           reply +
                                           "\n"
                                           "done\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

const std::string AlwaysOk = R"(  echo '{"ok":true}')";

// A file that does not exist gives an empty list, so callers can poll a log before the sidecar has
// written to it.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in{file};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// True once a child has exited but has not been reaped. Signal 0 cannot tell this, since it still
// succeeds on a zombie.
bool is_zombie(pid_t pid) {
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text;
    std::getline(stat, text);
    // The state letter stands two places after the bracket that closes the program name. In "42
    // (sh) Z" the bracket is at index 6 and the state at 8. The search runs from the end because
    // the name may itself contain brackets.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class PresenceClient : public testing::Test {
protected:
    void SetUp() override {
        // Lines can arrive from threads other than the test's, such as the check loop's, so
        // storing and reading them go through the same mutex.
        log::set_capture([this](log::Level, std::string_view, std::string_view line) {
            std::lock_guard lock{mutex_};
            log_lines_.emplace_back(line);
        });
    }
    // The callback holds a pointer to this fixture, so it has to be taken out before the fixture
    // is destroyed.
    void TearDown() override { log::set_capture(nullptr); }

    // Hands out a copy made under the lock, so callers can walk through the lines while more are
    // being logged.
    std::vector<std::string> log_lines() {
        std::lock_guard lock{mutex_};
        return log_lines_;
    }
    bool logged(std::string_view text) {
        for (const auto& line : log_lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // A service whose only candidate folder is `sidecar_dir_` (the test program's own folder is kept out).
    std::unique_ptr<PresenceService> make_service(PresenceTiming timing = quick_timing()) {
        // The function passed here stands in for the lookup of the program's own folder and finds
        // none. Without it, a real sidecar beside the test program could be picked up.
        auto service = std::make_unique<PresenceService>(timing, [] { return std::optional<std::filesystem::path>{}; });
        service->set_path_hints(std::nullopt, sidecar_dir_.path());
        return service;
    }

    std::filesystem::path requests_log() const { return sidecar_dir_.path() / "requests.log"; }
    // Every started sidecar appends one line, so the size of this list is the number of starts,
    // including those that have since ended.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        for (const auto& line : lines_of(sidecar_dir_.path() / "pids"))
            out.push_back(static_cast<pid_t>(std::stol(line)));
        return out;
    }

    test::TempHome home_;  // XDG_RUNTIME_DIR points into it: no Discord unless a test starts one
    test::TempDir sidecar_dir_;
    std::mutex mutex_;
    std::vector<std::string> log_lines_;
};

TEST_F(PresenceClient, WritesRequestLinesWithAscendingKeys) {
    write_sidecar(sidecar_dir_.path(), AlwaysOk);
    auto service = make_service();
    ASSERT_TRUE(service->initialize(ClientId));
    // Each call waits for the sidecar's reply, so the request log is complete when the call
    // returns and can be compared without polling.
    EXPECT_TRUE(service->set_presence("Playing Zerith", "In Game"));
    EXPECT_TRUE(service->set_presence(std::nullopt, std::nullopt));
    EXPECT_TRUE(service->set_presence(std::nullopt, "Idle \"quoted\""));
    EXPECT_TRUE(service->clear_presence());
    // With a living sidecar the check sends a ping and starts nothing, which the single pid below
    // confirms.
    EXPECT_TRUE(service->reinitialize_if_needed(ClientId));

    // Missing texts are written as null and not left out, so the sidecar sees both keys in every
    // "set" request.
    const std::vector<std::string> expected = {
        R"({"client_id":"123","op":"init"})",
        R"({"details":"Playing Zerith","op":"set","state":"In Game"})",
        R"({"details":null,"op":"set","state":null})",
        R"({"details":null,"op":"set","state":"Idle \"quoted\""})",
        R"({"op":"clear"})",
        R"({"op":"ping"})",
    };
    EXPECT_EQ(lines_of(requests_log()), expected);
    EXPECT_EQ(pids().size(), 1u);
    EXPECT_FALSE(logged("sidecar unavailable"));
}

TEST_F(PresenceClient, ReportsWhatTheSidecarAnswers) {
    struct Case {
        std::string reply;  // printed for every request after "init"
        std::optional<std::string> error;
    };
    // The rules covered are: "ok" decides and "err" is ignored on success; a missing or null "err"
    // gives a general text; blank lines count as empty; "ok" must be present and a boolean.
    const std::vector<Case> cases = {
        {R"({"ok":true,"err":"ignored"})", std::nullopt},
        {R"({"ok":false})", "Discord sidecar error"},
        {R"({"ok":false,"err":null})", "Discord sidecar error"},
        {R"x({"ok":false,"err":"Discord RPC not initialized (send init first)"})x",
         "Discord RPC not initialized (send init first)"},
        {"", "Discord sidecar returned empty response"},
        {"   ", "Discord sidecar returned empty response"},
        {R"({"ok":"yes"})", R"(Discord sidecar bad JSON: invalid type: string "yes", expected a boolean)"},
        {R"({"err":"x"})", "Discord sidecar bad JSON: missing field `ok`"},
        {"nope",
         "Discord sidecar bad JSON: parse error at line 1, column 2: syntax error while parsing value - invalid "
         "literal; "
         "last read: 'no'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        test::TempDir folder;
        // The first request gets a plain success so that initialisation passes. The reply under
        // test is placed inside single quotes in the shell code, so a new case must not contain a
        // single quote.
        write_sidecar(folder.path(),
                      R"(  if [ $n -eq 1 ]; then echo '{"ok":true}'; else printf '%s\n' ')" + c.reply + "'; fi");
        // Each case gets a service of its own, since one that is initialised refuses a second
        // initialisation. The folder is given as the first hint here, where make_service uses the
        // second.
        PresenceService service{quick_timing(), [] { return std::optional<std::filesystem::path>{}; }};
        service.set_path_hints(folder.path(), std::nullopt);
        ASSERT_TRUE(service.initialize(ClientId));
        const auto result = service.set_presence("Playing Zerith", std::nullopt);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

TEST_F(PresenceClient, LateReplyEndsTheSidecarAndTheNextCheckRestartsIt) {
    // The first sidecar answers the second request only once a further line arrives: if the service went on talking
    // to it, that late "ok" would be taken for the answer to the next request.
    write_sidecar(sidecar_dir_.path(),
                  R"(  if [ $n -eq 2 ] && [ ! -e "$dir/held" ]; then touch "$dir/held"; read -r held; fi
  echo '{"ok":true}')");
    // The bound must pass for the held request, and never for the sidecar's other answers.
    auto timing = quick_timing();
    // This bound has to run out in full during the test, so it is short, yet long enough for a
    // script on a slow machine to answer the requests it does not hold back.
    timing.sidecar_reply_timeout = test::scaled(1500ms);
    auto service = make_service(timing);
    ASSERT_TRUE(service->initialize(ClientId));
    const auto first = service->sidecar_pid_for_tests();
    ASSERT_TRUE(first.has_value());

    // This is request number 2, the one the script holds. The "held" file it leaves behind makes a
    // restarted sidecar answer its own second request at once.
    const auto late = service->set_presence("Playing Zerith", std::nullopt);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(),
              fmt::format("Discord sidecar did not reply within {} ms", timing.sidecar_reply_timeout.count()));
    // The late "ok" must never count as the answer to this request.
    const auto next = service->clear_presence();
    ASSERT_FALSE(next.has_value());
    // The time-out has made the service give up this sidecar, so the request fails at once instead
    // of being written to a process that still owes an answer.
    EXPECT_EQ(next.error(), "Discord sidecar process has exited");

    // Requests do not restart a sidecar themselves. The check does, and the different pid and the
    // two recorded starts show that it launched a new one.
    EXPECT_TRUE(service->reinitialize_if_needed(ClientId));
    EXPECT_NE(service->sidecar_pid_for_tests(), first);
    EXPECT_TRUE(service->clear_presence());
    EXPECT_EQ(pids().size(), 2u);
    EXPECT_EQ(lines_of(requests_log()).back(), R"({"op":"clear"})");
}

TEST_F(PresenceClient, SidecarThatExitsAfterInitIsRestartedByTheCheck) {
    // The answer is printed before the exit, so initialisation succeeds. The "second" file keeps
    // the restarted sidecar from ending in the same way.
    write_sidecar(sidecar_dir_.path(), R"(  echo '{"ok":true}'
  if [ ! -e "$dir/second" ]; then touch "$dir/second"; exit 0; fi)");
    auto service = make_service();
    ASSERT_TRUE(service->initialize(ClientId));
    ASSERT_TRUE(service->sidecar_pid_for_tests().has_value());
    const pid_t first = *service->sidecar_pid_for_tests();
    // The script exits a moment after its answer. Waiting for the zombie state makes sure that the
    // next request meets a dead process and not one that is about to end.
    ASSERT_TRUE(eventually([&] { return is_zombie(first); }));

    const auto result = service->set_presence("Playing Zerith", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Discord sidecar process has exited");

    EXPECT_TRUE(service->reinitialize_if_needed(ClientId));
    EXPECT_TRUE(service->set_presence("Playing Zerith", std::nullopt));
    EXPECT_EQ(pids().size(), 2u);
    // The request that failed is missing from the log, as it is not repeated after the restart. A
    // new process knows nothing of the client id, so the restart sends "init" again.
    EXPECT_EQ(lines_of(requests_log()),
              (std::vector<std::string>{R"({"client_id":"123","op":"init"})", R"({"client_id":"123","op":"init"})",
                                        R"({"details":"Playing Zerith","op":"set","state":null})"}));
}

TEST_F(PresenceClient, SidecarDeletedBeforeRestartIsLookedForAtEveryCheck) {
    const auto path = write_sidecar(sidecar_dir_.path(), AlwaysOk);
    auto service = make_service();
    ASSERT_TRUE(service->initialize(ClientId));
    ASSERT_TRUE(service->sidecar_pid_for_tests().has_value());
    const pid_t first = *service->sidecar_pid_for_tests();

    // The new name does not begin like a sidecar's, so the search passes over it although the file
    // is still executable and in the same folder.
    std::filesystem::rename(path, sidecar_dir_.path() / "kept-aside");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return is_zombie(first); }));
    // Two rounds show that a failed search is not final: the service stays in sidecar mode and
    // looks again each time, and does not turn to its own Discord client.
    for (int check = 0; check < 2; ++check) {
        const auto result = service->reinitialize_if_needed(ClientId);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Discord sidecar executable not found for restart");
    }
    EXPECT_EQ(service->set_presence(std::nullopt, "Idle").error(), "Discord sidecar process has exited");

    std::filesystem::rename(sidecar_dir_.path() / "kept-aside", path);
    EXPECT_TRUE(service->reinitialize_if_needed(ClientId));
    EXPECT_TRUE(service->set_presence(std::nullopt, "Idle"));
    EXPECT_EQ(pids().size(), 2u);
}

TEST_F(PresenceClient, WithoutSidecarDrivesDiscordItself) {
    FakeDiscord discord;
    // The client finds Discord's socket through this variable, which until now pointed to a folder
    // without one.
    home_.set_env("XDG_RUNTIME_DIR", discord.folder().string());
    // The bound must pass once Discord stops answering, and never while it answers.
    auto timing = quick_timing();
    timing.discord.answer_timeout = test::scaled(500ms);
    auto service = make_service(timing);
    ASSERT_TRUE(service->initialize(ClientId));
    EXPECT_EQ(service->sidecar_pid_for_tests(), std::nullopt);
    EXPECT_TRUE(service->set_presence("Playing Zerith", std::nullopt));
    EXPECT_TRUE(service->clear_presence());
    EXPECT_TRUE(service->reinitialize_if_needed(ClientId));
    // Having no sidecar at all is a normal set-up and brings no warning. That is kept for a
    // sidecar that was found but could not be used.
    EXPECT_FALSE(logged("sidecar unavailable"));

    const auto frames = discord.frames();
    // Initialisation accounts for two frames, the handshake and a first idle activity. Set, clear
    // and the check add one each. The count is asserted because the loop below indexes the
    // expected list by frame.
    ASSERT_EQ(frames.size(), 5u);
    const std::string assets = R"("assets":{"large_image":"logo","large_text":"Quillmar Gaming Network"})";
    const std::string args = R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(::getpid());
    const std::vector<std::string> starts = {
        R"({"client_id":"123","nonce":")",
        args + R"(,"activity":{"state":"Idle","details":"Quillmar Zerith Classic",)" + assets + "}}",
        args + R"(,"activity":{"details":"Playing Zerith",)" + assets + "}}",
        args + R"(},"nonce")",
        args + R"(,"activity":{"state":"Idle",)" + assets + "}}",
    };
    // Only the beginning of each payload is compared, since the nonce that follows differs from
    // run to run.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].payload.rfind(starts[i], 0), 0u) << frames[i].payload;

    // Discord stops answering: set still succeeds, clear reports the time-out, the check replaces the client.
    discord.set_command_responder([](const fixtures::ReceivedFrame&) { return std::vector<std::string>{}; });
    // The two calls treat silence differently: a set does not report the missing answer, while a
    // clear waits for the bound and returns the time-out text.
    EXPECT_TRUE(service->set_presence("Playing Zerith", std::nullopt));
    const auto cleared = service->clear_presence();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), discord::DiscordAnswerTimeoutText);
    EXPECT_TRUE(service->reinitialize_if_needed(ClientId));
    // The second connection belongs to the client that the check created. The wait below makes
    // sure that the old one was closed and not left open beside it.
    EXPECT_EQ(discord.connections_accepted(), 2);
    EXPECT_TRUE(discord.wait_for_open_connections(1, Patience));
}

TEST_F(PresenceClient, FallsBackWhenTheSidecarCannotBeUsed) {
    struct Case {
        std::string content;
        std::string warning;
        std::string id;
        std::optional<std::string> error;
    };
    // The first file is executable but has no interpreter line, so starting it fails with error 8,
    // ENOEXEC. The second starts and refuses "init", and since its id "12x" is no number, the
    // service's own client refuses it too.
    const std::vector<Case> cases = {
        {"not a program\n",
         "Discord Rich Presence sidecar unavailable (Discord sidecar spawn failed: Exec format error (os error 8)), "
         "using in-process RPC",
         ClientId, std::nullopt},
        {"#!/bin/sh\nread line\necho '{\"ok\":false,\"err\":\"invalid client_id: invalid digit found in string\"}'\n",
         "Discord Rich Presence sidecar unavailable (invalid client_id: invalid digit found in string), using "
         "in-process "
         "RPC",
         "12x", "Invalid client id: invalid digit found in string"},
    };
    // A fresh Discord and service are set up for each case, so the frames counted at the end come
    // from this case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        FakeDiscord discord;
        home_.set_env("XDG_RUNTIME_DIR", discord.folder().string());
        test::TempDir folder;
        test::write_file(folder.path() / SidecarName, c.content);
        ::chmod((folder.path() / SidecarName).c_str(), 0755);
        PresenceService service{quick_timing(), [] { return std::optional<std::filesystem::path>{}; }};
        service.set_path_hints(std::nullopt, folder.path());
        const auto result = service.initialize(c.id);
        EXPECT_TRUE(logged(c.warning));
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
            // When the fallback fails as well, nothing is kept: the service behaves as if it had
            // not been initialised.
            EXPECT_EQ(service.set_presence(std::nullopt, std::nullopt).error(), "Discord RPC not initialized");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            // Two frames, the handshake and the first activity, prove that the service's own
            // client reached Discord and did not merely report success.
            EXPECT_TRUE(discord.wait_for_frames(2, Patience));
        }
    }
}

TEST_F(PresenceClient, RefusesUseBeforeInitialisationAndASecondInitialisation) {
    auto service = make_service();
    EXPECT_EQ(service->set_presence("x", "y").error(), "Discord RPC not initialized");
    EXPECT_EQ(service->clear_presence().error(), "Discord RPC not initialized");
    EXPECT_EQ(service->reinitialize_if_needed(ClientId).error(), "Discord RPC not initialized");
    // The id is checked before the state: a bad id is reported as such although the service is not
    // initialised either.
    EXPECT_EQ(service->reinitialize_if_needed("").error(), "Invalid client id: cannot parse integer from empty string");
    // This is 2 to the power of 64, one more than the largest unsigned 64-bit number.
    EXPECT_EQ(service->reinitialize_if_needed("18446744073709551616").error(),
              "Invalid client id: number too large to fit in target type");

    write_sidecar(sidecar_dir_.path(), AlwaysOk);
    ASSERT_TRUE(service->initialize(ClientId));
    const auto first = service->sidecar_pid_for_tests();
    // The refusal comes after a second sidecar has been started, which is why two pids are
    // recorded below. The first must stay in service with its pid unchanged.
    EXPECT_EQ(service->initialize(ClientId).error(), "Discord RPC already initialized");
    EXPECT_EQ(service->sidecar_pid_for_tests(), first);
    // The second sidecar saw its input close and ended.
    ASSERT_EQ(pids().size(), 2u);
    // Signal 0 still succeeds on a zombie, so this holds only once the second sidecar has both
    // ended and been reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(pids()[1], 0) != 0; }));
}

TEST(PresenceDiscovery, SearchesFoldersInOrderExactNameFirst) {
    struct Entry {
        std::string folder;  // "res", "exe" or "now"
        std::string name;
        bool executable = true;
        bool directory = false;
    };
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::optional<std::string> expected;  // "folder/name"
    };
    // Folder order goes before name: a longer name in "res" beats the exact name in "exe". Within
    // one folder the exact name comes first, unless it is not an executable file, in which case a
    // longer name is taken.
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, std::nullopt},
        {"longer name found by listing", {{"exe", "quillmar-discord-rpc-x86_64"}}, "exe/quillmar-discord-rpc-x86_64"},
        {"folder of that name is no program", {{"res", "quillmar-discord-rpc", true, true}}, std::nullopt},
        {"exact name wins in one folder",
         {{"res", "quillmar-discord-rpc-a"}, {"res", "quillmar-discord-rpc"}},
         "res/quillmar-discord-rpc"},
        {"earlier folder wins",
         {{"res", "quillmar-discord-rpc-old"}, {"exe", "quillmar-discord-rpc"}},
         "res/quillmar-discord-rpc-old"},
        {"not executable is skipped",
         {{"res", "quillmar-discord-rpc", false}, {"res", "quillmar-discord-rpc-b"}},
         "res/quillmar-discord-rpc-b"},
        {"folder resolved now comes last", {{"now", "quillmar-discord-rpc"}}, "now/quillmar-discord-rpc"},
        {"other names are ignored", {{"res", "discord-rpc"}, {"exe", "quillmar-discord"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        // All three folders are created even when a case leaves them empty, so the search has to
        // move on from an empty folder as well.
        for (const char* folder : {"res", "exe", "now"})
            std::filesystem::create_directories(root.path() / folder);
        for (const auto& entry : c.entries) {
            const auto path = root.path() / entry.folder / entry.name;
            if (entry.directory) {
                std::filesystem::create_directories(path);
            } else {
                test::write_file(path, "#!/bin/sh\n");
                ::chmod(path.c_str(), entry.executable ? 0755 : 0644);
            }
        }
        PresenceService service{quick_timing(), [&] { return std::optional{root.path() / "now"}; }};
        // The first hint is the program's folder and the second the resource folder, yet the
        // second is searched first, as the "earlier folder wins" case shows.
        service.set_path_hints(root.path() / "exe", root.path() / "res");
        const auto found = service.find_sidecar_executable();
        if (c.expected)
            EXPECT_EQ(found, root.path() / *c.expected);
        else
            EXPECT_EQ(found, std::nullopt);
    }
}

TEST(PresenceDiscovery, FirstHintsWinAndOneFolderIsSearchedOnce) {
    test::TempDir root;
    test::write_file(root.path() / "quillmar-discord-rpc", "#!/bin/sh\n");
    ::chmod((root.path() / "quillmar-discord-rpc").c_str(), 0755);
    int resolved = 0;
    PresenceService service{quick_timing(), [&] {
                                ++resolved;
                                // The added "." spells the same folder differently. Paths compare
                                // element by element, so the expectations below hold only if the
                                // returned path no longer contains it.
                                return std::optional{root.path() / "."};
                            }};
    EXPECT_EQ(service.find_sidecar_executable(), root.path() / "quillmar-discord-rpc");
    // A call without any folder still counts as the first one, so the hints given after it have no
    // effect.
    service.set_path_hints(std::nullopt, std::nullopt);
    service.set_path_hints(root.path(), root.path());  // ignored: the first call wins
    EXPECT_EQ(service.find_sidecar_executable(), root.path() / "quillmar-discord-rpc");
    // Each of the two searches asked for the folder once: the result is not remembered between
    // searches.
    EXPECT_EQ(resolved, 2);
}

TEST_F(PresenceClient, CheckLoopPingsTheSidecarPeriodically) {
    write_sidecar(sidecar_dir_.path(), AlwaysOk);
    // Leaked: the loop may still be finishing a sleep when the test ends.
    auto* service = make_service().release();
    ASSERT_TRUE(service->initialize(ClientId));
    ASSERT_TRUE(service->set_presence("Playing Zerith", std::nullopt));
    std::stop_source stop;
    start_presence_check_loop(*service, ClientId, test::scaled(50ms), stop.get_token());
    // The first two lines are "init" and "set", so four lines mean that two rounds of the loop
    // have reached the sidecar, at indexes 2 and 3.
    EXPECT_TRUE(eventually([&] { return lines_of(requests_log()).size() >= 4; }));
    stop.request_stop();
    const auto lines = lines_of(requests_log());
    EXPECT_EQ(lines[2], R"({"op":"ping"})");
    EXPECT_EQ(lines[3], R"({"op":"ping"})");
    // A ping is recorded before its reply has been handled, so the success line may appear a
    // little later and is polled for.
    EXPECT_TRUE(eventually([&] { return logged("[Discord][Op:Reinit] Discord reinit check OK"); }));
}

// A check whose thread cannot start (a limit on threads) is a check that ended abnormally: the loop says so and goes
// on, and checks again once threads start.
TEST_F(PresenceClient, CheckLoopGoesOnWhenACheckCannotStart) {
    write_sidecar(sidecar_dir_.path(), AlwaysOk);
    // Leaked: the loop may still be finishing a sleep when the test ends.
    auto* service = make_service().release();
    ASSERT_TRUE(service->initialize(ClientId));
    std::stop_source stop;
    start_presence_check_loop(*service, ClientId, test::scaled(50ms), stop.get_token());
    // Two lines, "init" and one ping, show that the loop is running and has started a check.
    // Refusing threads earlier could hit the loop's own start instead of a check.
    EXPECT_TRUE(eventually([&] { return lines_of(requests_log()).size() >= 2; }));
    {
        test::RefusedThreadStarts refused{1};  // the loop's own thread
        // The text is that of EAGAIN, the error which starting a thread gives when no more are
        // allowed.
        EXPECT_TRUE(eventually([&] {
            return logged("[Discord][Op:Reinit] Discord reinit task join error: Resource temporarily unavailable");
        }));
    }
    // Counted after the refusal has been lifted, so that pings from before it cannot satisfy the
    // wait for two more.
    const auto pings = lines_of(requests_log()).size();
    EXPECT_TRUE(eventually([&] { return lines_of(requests_log()).size() >= pings + 2; }));
    stop.request_stop();
}

TEST_F(PresenceClient, InitialisationLogsItsOutcome) {
    auto service = make_service();
    // run_presence_init returns nothing to the caller, so the log is the place to see how it went.
    // With no sidecar in the folder, the id is refused by the service's own client.
    run_presence_init(*service, "abc");
    EXPECT_TRUE(
        logged("[Discord][Op:Init] Discord Rich Presence init failed: Invalid client id: invalid digit found "
               "in string"));
    // The failed attempt did not use up the service: the next one searches again, finds the
    // sidecar that has just been written and succeeds.
    write_sidecar(sidecar_dir_.path(), AlwaysOk);
    run_presence_init(*service, ClientId);
    EXPECT_TRUE(logged("[Discord][Op:Init] Discord Rich Presence initialized"));
}

// The process-wide service behind the two commands; one test, since it can be initialised only once.
TEST_F(PresenceClient, CommandsGoThroughTheLaunchersService) {
    auto shell = std::make_shared<test::FakeShell>();
    // Separates two kinds of failure: an empty optional means that no handler took the command,
    // which fails the test, while an error inside the result is an answer for the caller to
    // compare.
    auto must = [](const std::optional<app::CommandResult>& r) {
        EXPECT_TRUE(r.has_value());
        return r.value_or(app::reject("not handled"));
    };
    EXPECT_EQ(must(test::invoke(shell, "set_discord_presence", {{"details", "Playing Zerith"}})).error(),
              "Discord RPC not initialized");
    EXPECT_EQ(must(test::invoke(shell, "clear_discord_presence")).error(), "Discord RPC not initialized");
    // Arguments are checked before the service is asked, so a wrong type is reported even though
    // nothing is initialised yet.
    EXPECT_EQ(
        must(test::invoke(shell, "set_discord_presence", {{"details", 5}})).error(),
        "invalid args `details` for command `set_discord_presence`: invalid type: integer `5`, expected a string");

    write_sidecar(sidecar_dir_.path(), AlwaysOk);
    // These hints go to the process-wide service, where the first call wins, so they have to be
    // set before it is initialised.
    set_path_hints(std::nullopt, sidecar_dir_.path());
    ASSERT_TRUE(presence_service().initialize(ClientId));
    EXPECT_EQ(must(test::invoke(shell, "set_discord_presence", {{"details", "Playing Zerith"}, {"state", nullptr}})),
              app::Json(nullptr));
    // Leaving both arguments out is the same as passing null, as the third line of the log below
    // shows.
    EXPECT_EQ(must(test::invoke(shell, "set_discord_presence")), app::Json(nullptr));
    EXPECT_EQ(must(test::invoke(shell, "clear_discord_presence")), app::Json(nullptr));
    // The calls made before initialisation left no trace here: they were refused and not queued
    // for later.
    EXPECT_EQ(lines_of(requests_log()),
              (std::vector<std::string>{R"({"client_id":"123","op":"init"})",
                                        R"({"details":"Playing Zerith","op":"set","state":null})",
                                        R"({"details":null,"op":"set","state":null})", R"({"op":"clear"})"}));
}

}  // namespace
}  // namespace qm::presence
