// The sidecar program as the launcher meets it: a real child process on pipes, talking to a fake Discord.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fake_discord.hpp"
#include "fixtures/sanitized_build.hpp"
#include "presence/discord_client.hpp"
#include "support/eventually.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using fixtures::FakeDiscord;
using fixtures::ReceivedFrame;

// Only a safety net: replies and the end of the program are waited for.
constexpr auto ReplyWait = qm::test::SafetyLimit;

// Runs the sidecar as a child whose input and output are pipes held by the test. Requests go in
// through send or request, and read_line takes replies out one at a time. Closing its input is the
// normal way to end it, after which wait_exit collects its status; the destructor kills whatever
// is still running.
class SidecarProcess {
public:
    explicit SidecarProcess(std::string const& runtime_dir) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the test's own pipe ends out of the child. If the child inherited
        // the writing end of its input, close_stdin would never give it an end of file. The copies
        // made by dup2 below lose the flag and stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string const entry = *e;
            // Drops the inherited entry, so the child gets exactly one XDG_RUNTIME_DIR. The equals
            // sign in the prefix keeps variables whose names merely begin the same way.
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
        std::vector<char*> envp;
        // The pointers refer to the strings in env, so env must not change from here until the
        // child is started. The list has to end with a null pointer.
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(QM_SIDECAR_PATH), nullptr};
        // posix_spawn returns the error number itself. The result is checked only after the
        // cleanup below, so the file actions and the child's pipe ends are released on failure
        // too.
        int const rc = ::posix_spawn(&pid_, QM_SIDECAR_PATH, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are already closed here. Had the test kept the writing end of the
        // output pipe, read_line would never see that output end.
        if (rc != 0) {
            throw std::runtime_error("cannot start the sidecar");
        }
        stdin_ = in[1];
        stdout_ = out[0];
    }

    // Ends the child without waiting for it to finish by itself, and reaps it so that no zombie
    // stays behind. The check on pid_ matters after wait_exit has reaped the child and set it to
    // -1, because kill with -1 signals every process it is allowed to reach.
    ~SidecarProcess() {
        close_stdin();
        close_stdout();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // A write to a pipe may take only part of the bytes, so it goes on from where the last one
    // stopped.
    void send(std::string const& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t const n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                throw std::runtime_error("write to the sidecar failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The next reply line without its line feed; nullopt when none came in time or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = ReplyWait) {
        // The deadline is fixed once, so output that trickles in without a line feed cannot extend
        // the wait.
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // The buffer is searched before reading, since one read may have brought several lines
            // and the later ones are still waiting there.
            auto const newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd pfd{stdout_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, where the deadline decides
            // whether to give up.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t const n = ::read(stdout_, chunk, sizeof chunk);
            // At the end of the output, a last piece without a line feed is not returned as a
            // reply.
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string request(std::string const& line) {
        send(line + "\n");
        return read_line().value_or("<no reply>");
    }

    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            // Marks the descriptor as closed, so the destructor does not close the same number
            // again after it may have gone to another file.
            stdin_ = -1;
        }
    }
    void close_stdout() {
        if (stdout_ >= 0) {
            ::close(stdout_);
            stdout_ = -1;
        }
    }

    // Raw wait status, or nullopt when the program is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = ReplyWait) {
        std::optional<int> ended;
        qm::test::eventually(
            [&] {
                int status = 0;
                // With WNOHANG, waitpid returns 0 while the child runs, and its pid once it has
                // ended. That call also reaps the child, so the pid may be reused from then on and
                // is forgotten here.
                if (::waitpid(pid_, &status, WNOHANG) != pid_)
                    return false;
                pid_ = -1;
                ended = status;
                return true;
            },
            timeout);
        return ended;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    // Output already read from the pipe but not yet returned by read_line; it can hold several
    // lines or part of one.
    std::string buffer_;
};

// False also for a program that is still running or was ended by a signal.
bool exited_with_zero(std::optional<int> status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string const Ok = R"({"ok":true})";
// The raw string needs the x delimiter because the text itself contains a parenthesis followed by
// a quote, which would end a plain one.
std::string const NotInitialized = R"x({"ok":false,"err":"Discord RPC not initialized (send init first)"})x";
std::string const MissingOp = R"({"ok":false,"err":"missing op"})";

TEST(Sidecar, AnswersEveryNonBlankLineInOrder) {
    FakeDiscord discord;  // only for its empty folder: nothing listens there
    discord.stop();
    struct Case {
        std::string line;
        std::optional<std::string> reply;
    };
    // Blank lines expect no reply. None of the init lines is valid, so the sidecar stays
    // uninitialized throughout. In the last case the first object takes columns 1 to 13 and the
    // space column 14, which is why the error names column 15.
    std::vector<Case> const cases = {
        {"", std::nullopt},
        {"   \t  ", std::nullopt},
        {R"(  {"op":"ping"}  )", NotInitialized},
        {R"({"op":"set","details":"x"})", NotInitialized},
        {R"({"op":"clear"})", NotInitialized},
        {"[1,2]", MissingOp},
        {"42", MissingOp},
        {R"({"op":5})", MissingOp},
        {R"({"opx":"ping"})", MissingOp},
        {R"({"op":"PING"})", R"({"ok":false,"err":"unknown op: PING"})"},
        {R"({"op":"init"})", R"({"ok":false,"err":"init requires client_id"})"},
        {R"({"op":"init","client_id":123})", R"({"ok":false,"err":"init requires client_id"})"},
        {R"({"op":"init","client_id":"-1"})",
         R"({"ok":false,"err":"invalid client_id: invalid digit found in string"})"},
        {R"({"op":"init","client_id":""})",
         R"({"ok":false,"err":"invalid client_id: cannot parse integer from empty string"})"},
        {R"({"op":"init","client_id":"18446744073709551616"})",
         R"({"ok":false,"err":"invalid client_id: number too large to fit in target type"})"},
        {"not json",
         R"({"ok":false,"err":"parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"})"},
        {R"({"op":"ping"} {"op":"ping"})",
         R"({"ok":false,"err":"parse error at line 1, column 15: syntax error while parsing value - unexpected '{'; expected end of input"})"},
    };
    SidecarProcess sidecar{discord.folder().string()};
    std::string input;
    std::vector<std::string> expected;
    for (auto const& c : cases) {
        input += c.line + "\n";
        if (c.reply) {
            expected.push_back(*c.reply);
        }
    }
    // All lines are sent before any reply is read, then the input is closed. The sidecar has to
    // work through what is left in the pipe before it ends, and its end stops the loop below.
    sidecar.send(input);
    sidecar.close_stdin();
    std::vector<std::string> replies;
    while (auto line = sidecar.read_line()) {
        replies.push_back(*line);
    }
    // Comparing the whole lists catches a reply to a blank line, a missing one and a wrong order.
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(exited_with_zero(sidecar.wait_exit()));
}

TEST(Sidecar, DrivesDiscordForInitSetClearAndPing) {
    FakeDiscord discord;
    SidecarProcess sidecar{discord.folder().string()};

    EXPECT_EQ(sidecar.request(R"({"op":"init","client_id":"+123"})"), Ok);
    EXPECT_EQ(sidecar.request(R"({"state":"In Game","op":"set","details":"Playing Zerith","extra":1})"), Ok);
    EXPECT_EQ(sidecar.request(R"({"op":"set"})"), Ok);
    EXPECT_EQ(sidecar.request(R"({"details":null,"op":"set","state":7})"), Ok);
    EXPECT_EQ(sidecar.request(R"({"op":"clear"})"), Ok);
    EXPECT_EQ(sidecar.request(R"({"op":"ping"})"), Ok);

    auto const frames = discord.frames();
    // init sends two frames, the handshake and the initial activity; three sets, one clear and one
    // ping send one each, which makes seven.
    ASSERT_EQ(frames.size(), 7u);
    std::string const assets = R"("assets":{"large_image":"logo","large_text":"Quillmar Gaming Network"})";
    std::string const args = R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(sidecar.pid());
    // Only the beginnings are listed, because each frame goes on with a nonce that differs on
    // every run. A set without usable fields sends just the assets, clear sends no activity key at
    // all, and ping sends the idle activity.
    std::vector<std::string> const expected = {
        R"({"client_id":"123","nonce":")",
        args + R"(,"activity":{"state":"Idle","details":"Quillmar Zerith Classic",)" + assets + "}}",
        args + R"(,"activity":{"state":"In Game","details":"Playing Zerith",)" + assets + "}}",
        args + R"(,"activity":{)" + assets + "}}",
        args + R"(,"activity":{)" + assets + "}}",
        args + "}",
        args + R"(,"activity":{"state":"Idle",)" + assets + "}}",
    };
    std::set<std::string> nonces;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(frames[i].payload.rfind(expected[i], 0), 0u) << frames[i].payload;
        // Only the handshake has opcode 0; the activity commands are ordinary frames with opcode
        // 1.
        EXPECT_EQ(frames[i].opcode, i == 0 ? 0u : 1u);
        nonces.insert(FakeDiscord::nonce_of(frames[i]));
    }
    // As many different nonces as frames, so none was used twice.
    EXPECT_EQ(nonces.size(), frames.size());
}

TEST(Sidecar, SecondInitReplacesTheClientAndClosesTheFirstConnection) {
    FakeDiscord discord;
    SidecarProcess sidecar{discord.folder().string()};
    EXPECT_EQ(sidecar.request(R"({"op":"init","client_id":"1"})"), Ok);
    EXPECT_EQ(sidecar.request(R"({"op":"init","client_id":"2"})"), Ok);
    // Two connections were made, so a single open one means that the first was closed. The fake
    // may notice this after the reply, hence the wait.
    EXPECT_TRUE(discord.wait_for_open_connections(1, ReplyWait));
    EXPECT_EQ(sidecar.request(R"({"op":"ping"})"), Ok);

    auto const frames = discord.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(discord.connections_accepted(), 2);
    for (auto const& frame : frames) {
        // Each handshake must carry the id of its own init: connection 1 has client 1, and any
        // other has client 2.
        if (frame.opcode == 0) {
            EXPECT_NE(frame.payload.find(frame.connection == 1 ? R"("client_id":"1")" : R"("client_id":"2")"),
                      std::string::npos);
        }
    }
    // The last frame belongs to the ping, which must have gone through the new client.
    EXPECT_EQ(frames.back().connection, 2);
    EXPECT_NE(frames.back().payload.find(R"("state":"Idle")"), std::string::npos);
}

TEST(Sidecar, InvalidUtf8GetsOneReplyAndEndsTheProgram) {
    FakeDiscord discord;
    SidecarProcess sidecar{discord.folder().string()};
    // The byte \xff never occurs in valid UTF-8. The line before it is answered as usual, it gets
    // the one error reply itself, and the ping after it gets none.
    sidecar.send("{\"op\":\"PING\"}\n{\"op\":\"x\xff\"}\n{\"op\":\"ping\"}\n");
    EXPECT_EQ(sidecar.read_line(), R"({"ok":false,"err":"unknown op: PING"})");
    EXPECT_EQ(sidecar.read_line(), R"({"ok":false,"err":"stdin read: stream did not contain valid UTF-8"})");
    // A missing line could also mean a timeout; the exit status below shows that the program
    // really ended.
    EXPECT_EQ(sidecar.read_line(), std::nullopt);
    EXPECT_TRUE(exited_with_zero(sidecar.wait_exit()));
}

TEST(Sidecar, AnswersALastLineWithoutLineFeed) {
    FakeDiscord discord;
    SidecarProcess sidecar{discord.folder().string()};
    sidecar.send(R"({"op":"PING"})");
    // The end of the input stands in for the missing line feed.
    sidecar.close_stdin();
    EXPECT_EQ(sidecar.read_line(), R"({"ok":false,"err":"unknown op: PING"})");
    EXPECT_TRUE(exited_with_zero(sidecar.wait_exit()));
}

TEST(Sidecar, KeepsGoingWhenItsOutputIsClosed) {
    FakeDiscord discord;
    SidecarProcess sidecar{discord.folder().string()};
    // This was the only reading end, so the sidecar's replies now fail with EPIPE. By default the
    // SIGPIPE that comes with it would end the program before it reached init. The three frames
    // awaited below are the handshake, the initial activity and the one from ping.
    sidecar.close_stdout();
    sidecar.send(R"({"op":"PING"})"
                 "\n"
                 R"({"op":"init","client_id":"9"})"
                 "\n"
                 R"({"op":"ping"})"
                 "\n");
    // The requests after the lost replies are still carried out.
    EXPECT_TRUE(discord.wait_for_frames(3, ReplyWait));
    sidecar.close_stdin();
    EXPECT_TRUE(exited_with_zero(sidecar.wait_exit()));
}

TEST(Sidecar, NeedsNothingButTheCLibrary) {
    if (qm::test::SanitizedBuild)
        GTEST_SKIP() << "sanitizer builds link their runtime into every program";
    // The path is quoted for the shell that popen starts.
    std::string const command = std::string{"readelf -d '"} + QM_SIDECAR_PATH + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> chunk{};
    // fgets may return a long line in pieces; appending them joins it again.
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        output += chunk.data();
    }
    // pclose gives the status of the command, so a readelf that is missing or fails stops the test
    // here.
    ASSERT_EQ(::pclose(pipe), 0) << output;

    std::vector<std::string> needed;
    std::istringstream lines{output};
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) {
            continue;
        }
        // The library name stands between brackets: a line ending in "[libc.so.6]" gives
        // "libc.so.6".
        auto const open = line.find('[');
        auto const close = line.find(']', open);
        needed.push_back(line.substr(open + 1, close - open - 1));
    }
    // An empty list would pass the loop below without checking anything, for instance if the
    // readelf output had another format.
    ASSERT_FALSE(needed.empty()) << output;
    for (auto const& library : needed) {
        // The loader is matched by its prefix because the rest of its name depends on the
        // processor, as in ld-linux-x86-64.so.2.
        bool const allowed = library == "libc.so.6" || library == "libm.so.6" || library.rfind("ld-linux", 0) == 0;
        EXPECT_TRUE(allowed) << "unexpected NEEDED entry " << library;
    }
}

// Real answer bound: with no Discord running, "init" still succeeds once the bound has passed, "ping" fails.
TEST(SidecarSlow, DiscordAbsentInitSucceedsAndPingTimesOut) {
    FakeDiscord discord;
    discord.stop();
    SidecarProcess sidecar{discord.folder().string()};
    // A default-constructed timing supplies the answer bound that both measurements below are
    // compared with.
    qm::discord::DiscordTiming const production;
    // Waits longer than the bound itself, so that a reply sent right at the bound still arrives in
    // time.
    auto const wait = production.answer_timeout + qm::test::SafetyLimit;

    auto started = std::chrono::steady_clock::now();
    sidecar.send(R"({"op":"init","client_id":"123"})"
                 "\n");
    EXPECT_EQ(sidecar.read_line(wait), Ok);
    // The lower bound shows that init waited the whole time for Discord and did not report success
    // at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, production.answer_timeout);

    started = std::chrono::steady_clock::now();
    sidecar.send(R"({"op":"ping"})"
                 "\n");
    // Unlike init, ping passes the timeout on to the caller, after waiting the full bound again.
    EXPECT_EQ(sidecar.read_line(wait),
              std::string{R"({"ok":false,"err":")"} + qm::discord::DiscordAnswerTimeoutText + "\"}");
    EXPECT_GE(std::chrono::steady_clock::now() - started, production.answer_timeout);
}

}  // namespace
