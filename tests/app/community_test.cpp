/*
 * Checks how the community window finds, starts and reuses its local server, with a small script
 * standing in for `node` and a fake shell recording the windows. The server cases need a fixed
 * port, so the ordinary test run starts this same binary again inside a private network namespace
 * and passes on its result; outside one, those cases skip themselves. Each start of the script
 * appends a record to a file, which tells the tests how often and with what arguments the server
 * was launched, and tells the clean-up which processes to kill. The search for the server's folder
 * is tested apart from this, without any network.
 */
#include "app/community.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "logger/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The server's port is fixed, so every case that probes or starts it runs inside a network
// namespace of its own (loopback only) where nothing else can hold the port.
constexpr const char* InNamespaceVar = "QM_COMMUNITY_NETNS";

// Runs the tests matching `filter` in a second copy of this binary and reports its output if they
// fail. Making the namespace and bringing up its loopback need the `unshare` and `ip` tools and
// the rights to use them.
void run_in_own_network(const std::string& filter) {
    process::SpawnOptions options;
    options.program = "unshare";
    // Resolved here because the link names whichever process reads it: followed by the shell
    // inside the namespace, it would lead to the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // In `sh -c` the first word after the script becomes `$0` and the rest `$@`, so paths with
    // spaces stay whole. A new namespace starts with its loopback down, hence the `ip` call.
    // `exec` replaces the shell, which makes the exit status that of the tests.
    options.args = {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self, "--gtest_filter=" + filter};
    options.extra_env = {{InNamespaceVar, "1"}};
    auto out = process::run(options, std::chrono::minutes{2});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    // Skipped tests still end with a successful exit status. Without this check a lost environment
    // variable would make every server case skip and the run look like a pass.
    EXPECT_THAT(out->out, ::testing::Not(::testing::HasSubstr("[  SKIPPED ]")));
}

TEST(CommunityNamespace, ServerCasesRunInTheirOwnNetwork) {
    // The dot belongs to the filter: `CommunityServer.*` does not match `CommunityServerSlow.`, so
    // the long wait stays out of this run.
    run_in_own_network("CommunityServer.*");
}

TEST(CommunityNamespaceSlow, RealWaitRunsInItsOwnNetwork) {
    run_in_own_network("CommunityServerSlow.*");
}

// A `node` that records how it was started, then serves HTTP (status 404) on the port it was
// given, or exits at once when FAKE_NODE_MODE=exit.
constexpr std::string_view FakeNode = R"(#!/bin/sh
printf '%s\n' "$$" "$PWD" "$@" >> "$FAKE_NODE_RECORD"
[ "$FAKE_NODE_MODE" = exit ] && exit 0
exec perl -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 16, ReuseAddr => 1)
    or die "listen: $!";
  while (my $c = $s->accept) {
    while (my $l = <$c>) { last if $l =~ /^\r?\n$/ }
    print $c "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    close $c;
  }' "$2"
)";

// Gives each server case a home of its own with the fake `node` first in the search path and a
// server folder that passes the launcher's check.
class CommunityServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping ends `SetUp` here, but `TearDown` still runs. It then finds no record file and
        // has nothing to kill.
        if (!std::getenv(InNamespaceVar))
            GTEST_SKIP() << "runs inside its own network namespace (CommunityNamespace)";
        const auto bin = home.home() / "bin";
        write_file(bin / "node", FakeNode);
        std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
        // The fake comes first so that it hides an installed `node`; the old path stays behind it
        // because the script needs `perl`.
        home.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
        home.set_env("FAKE_NODE_RECORD", record().string());
        // Unset by default, so the script serves requests; a test that wants an early exit sets it
        // afterwards.
        home.set_env("FAKE_NODE_MODE", std::nullopt);
        root = home.home() / "Tessary";
        write_file(root / "dist/index.js", "// server");
        home.set_env("TESSARY_PATH", root.string());
    }
    void TearDown() override {
        // The fake server outlives the launcher by design; it must not outlive the test.
        // It must be gone, not only told to go, before the next case looks for the port.
        for (const auto& run : starts()) {
            // The script writes its pid before it turns into perl through `exec`, which keeps the
            // pid, so this number is that of the running server.
            const pid_t pid = std::stoi(run[0]);
            ::kill(pid, SIGKILL);
            // A killed process keeps its `/proc` entry until its parent reaps it, so this waits
            // for the reaping as well as for the death.
            EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
        }
    }
    std::filesystem::path record() const { return home.home() / "node-starts"; }
    // Each start: pid, working folder, arguments.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in{record()};
        std::string line;
        std::vector<std::string> current;
        while (std::getline(in, line)) {
            current.push_back(line);
            // One start writes four lines: the pid, the folder and two arguments, the script path
            // and the port. Eight lines thus make two starts, and an unfinished group at the end
            // is left out.
            if (current.size() == 4) {
                out.push_back(current);
                current.clear();
            }
        }
        return out;
    }

    TempHome home;
    std::filesystem::path root;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
};

TEST_F(CommunityServer, StartsTheServerOpensTheWindowAndThenOnlyShowsIt) {
    std::vector<std::string> lines;
    std::mutex mutex;
    log::set_capture([&](log::Level level, std::string_view, std::string_view line) {
        std::lock_guard lock{mutex};
        // The line begins with bracketed fields with no space between them, so the first "] " ends
        // the prefix and what follows is the bare message.
        if (level == log::Level::Info)
            lines.emplace_back(line.substr(line.find("] ") + 2));
    });
    auto r = invoke(shell, "open_community_window_command");
    // Removed before the locals it refers to go out of scope, and before the checks, since a
    // failed `ASSERT` leaves the test early.
    log::set_capture(nullptr);
    EXPECT_THAT(lines, ElementsAre("Starting Tessary server from \"" + root.string() + "\" (port 8080)"));
    // There are two layers: the outer one says the command was found, the inner one whether it
    // succeeded. A success carries JSON null.
    ASSERT_TRUE(r && r->has_value()) << (r ? r->error().dump() : "");
    EXPECT_EQ(**r, nullptr);
    const auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0][1], root.string());
    EXPECT_EQ(started[0][2], (root / "dist/index.js").string());
    EXPECT_EQ(started[0][3], "8080");
    const auto windows = shell->created_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].label, "community");
    EXPECT_EQ(windows[0].url, "http://127.0.0.1:8080/");
    EXPECT_EQ(windows[0].title, "Community");
    EXPECT_EQ(windows[0].width, 1200);
    EXPECT_EQ(windows[0].height, 800);

    // Open already: shown and focused, nothing probed or started.
    ASSERT_TRUE(invoke(shell, "open_community_window_command")->has_value());
    // The exact list also shows that the first call, which created the window, neither showed nor
    // focused it separately.
    EXPECT_THAT(shell->window_ops(), ElementsAre("show:community", "focus:community"));
    EXPECT_EQ(shell->created_windows().size(), 1u);

    // Closed, with the server still answering (a 404 counts): the window opens without a new start.
    shell->remove_window("community");
    ASSERT_TRUE(invoke(shell, "open_community_window_command")->has_value());
    EXPECT_EQ(shell->created_windows().size(), 2u);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(CommunityServer, RelativeRootIsAnchoredAtTheWorkingFolder) {
    const auto old = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back before the first
    // `ASSERT`, which could otherwise return and leave later tests in this folder.
    std::filesystem::current_path(home.home());
    home.set_env("TESSARY_PATH", "Tessary");
    auto r = app::ensure_tessary_server_running(shell);
    std::filesystem::current_path(old);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    // The setting was the bare word "Tessary", yet the server must be started in the absolute
    // folder and given an absolute script path. Those stay right whatever its own working folder
    // is.
    EXPECT_EQ(started[0][1], root.string());
    EXPECT_EQ(started[0][2], (root / "dist/index.js").string());
}

// A server that is already running but answers later than a probe of the start-up wait allows
// (a busy machine) is found running: nothing is started and the window opens on it. The server
// holds its answer while the probe's connection stays open past that bound, and gives none to a
// probe that hangs up first.
TEST_F(CommunityServer, ARunningServerThatAnswersSlowlyIsNotStartedAgain) {
    // Twice the bound of a start-up probe, so a probe with that bound gives up well before the
    // answer is due.
    const auto hold = 2 * app::CommunityTiming{}.ProbeTimeout;
    std::atomic<bool> hung_up{false};
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(app::TessaryPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread server{[&] {
        // Serves a single connection. If none comes, the shutdown of the listener further down
        // makes this call fail and the thread ends.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string request;
        char buffer[1024];
        // Reads up to the blank line that ends the request head, so that the wait below begins
        // with the whole request received.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The poll asks for a hang-up by the peer and not for data. A result of 0 means the time
        // ran out with the client still connected, and it gets its answer; anything else counts as
        // having hung up.
        pollfd connection{.fd = client, .events = POLLRDHUP, .revents = 0};
        if (::poll(&connection, 1, static_cast<int>(hold.count())) != 0) {
            hung_up = true;
            ::close(client);
            return;
        }
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
    }};

    auto r = invoke(shell, "open_community_window_command");
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown before this wakes an `accept4` that no probe reached, and without it the join
    // could hang. The descriptor is closed after the join because the thread may still be using
    // it.
    server.join();
    ::close(listener);
    EXPECT_FALSE(hung_up) << "the first probe gave up as a probe of the start-up wait does";
    ASSERT_TRUE(r && r->has_value()) << (r ? r->error().dump() : "");
    EXPECT_THAT(starts(), IsEmpty());
    ASSERT_EQ(shell->created_windows().size(), 1u);
    EXPECT_EQ(shell->created_windows()[0].url, "http://127.0.0.1:8080/");
}

TEST_F(CommunityServer, ANodeThatExitsAtOnceRunsOutOfTimeAndIsReaped) {
    home.set_env("FAKE_NODE_MODE", "exit");
    // 30 attempts 10 ms apart wait about 0.3 s before scaling, where the default timing takes
    // several seconds. With no listener on the port a probe is refused at once and hardly adds to
    // that.
    const app::CommunityTiming quick{.ProbeTimeout = test::scaled(std::chrono::milliseconds{200}),
                                     .StartPollInterval = test::scaled(std::chrono::milliseconds{10}),
                                     .StartAttempts = 30};
    auto r = app::ensure_tessary_server_running(shell, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Tessary server did not start in time");
    const auto started = starts();
    // One record for the whole wait: the launcher keeps probing for the server but does not start
    // a second one when the first has gone.
    ASSERT_EQ(started.size(), 1u);
    // No zombie left behind: the pid disappears from /proc once the waiter has reaped it.
    const auto proc = std::filesystem::path{"/proc"} / started[0][0];
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(proc); }));
}

TEST_F(CommunityServer, MissingNodeAndMissingRootAreRejected) {
    // The search path now names a folder that does not exist, so the start itself fails with "no
    // such file" and the command reports it without going through the wait.
    home.set_env("PATH", (home.home() / "empty").string());
    auto r = invoke(shell, "open_community_window_command");
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error(),
              "Failed to start Tessary server (is Node.js installed?): No such file or directory (os error 2)");

    // `node` is still out of reach here, yet the error is about the folder, which shows that the
    // folder is checked before a start is attempted.
    home.set_env("TESSARY_PATH", (home.home() / "nowhere").string());
    r = invoke(shell, "open_community_window_command");
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error(), "TESSARY_PATH does not contain dist/index.js: " + (home.home() / "nowhere").string());
    EXPECT_THAT(shell->created_windows(), IsEmpty());
}

// A suite of its own, so that a filter can choose the long wait separately; set-up and clean-up
// are inherited unchanged.
class CommunityServerSlow : public CommunityServer {};

TEST_F(CommunityServerSlow, ANodeThatExitsAtOnceFailsAfterTheFullWait) {
    home.set_env("FAKE_NODE_MODE", "exit");
    const auto start = std::chrono::steady_clock::now();
    auto r = invoke(shell, "open_community_window_command");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error(), "Tessary server did not start in time");
    // The command runs with the default timing, and the lower bound makes sure it does not give up
    // early merely because the process it started has already exited.
    EXPECT_GE(waited, std::chrono::seconds{6});
    EXPECT_THAT(shell->created_windows(), IsEmpty());
}

// Finding the root needs no network.
TEST(TessaryPath, CandidatesAndTheirTexts) {
    TempHome home;
    const auto& base = home.home();
    write_file(base / "resources/tessary/dist/index.js", "");
    write_file(base / "repo/discord/Tessary/dist/index.js", "");
    const std::string hint = ". Build it with: cd discord/Tessary && npm run build";
    // `env` tells a variable that is unset from one that holds a value, since a set variable
    // settles the search alone.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::filesystem::path> resources;
        std::filesystem::path exe;
        std::expected<std::filesystem::path, std::string> expected;
    };
    // The environment comes first, and a wrong value there is an error even when the resources
    // would do. Next comes the `tessary` folder in the resources, then the repository reached from
    // the executable by going up three levels: `/opt/app/bin/launcher` leads to `/opt`, and so to
    // `/opt/discord/Tessary`. `/app/launcher` is not deep enough for three steps, which gives the
    // repo root error.
    const std::vector<Case> cases = {
        {(base / "repo/discord/Tessary").string(), base / "resources", "/app/launcher", base / "repo/discord/Tessary"},
        {(base / "missing").string(), base / "resources", "/app/launcher",
         std::unexpected("TESSARY_PATH does not contain dist/index.js: " + (base / "missing").string())},
        {"", base / "resources", "/app/launcher", std::unexpected("TESSARY_PATH does not contain dist/index.js: ")},
        {std::nullopt, base / "resources", "/app/launcher", base / "resources/tessary"},
        {std::nullopt, base / "nothing", "/opt/app/bin/launcher",
         std::unexpected("Tessary not found at \"/opt/discord/Tessary\"" + hint)},
        {std::nullopt, std::nullopt, "/app/launcher", std::unexpected("Could not resolve repo root from exe path")},
        {std::nullopt, std::nullopt, base / "repo/app/bin/launcher", base / "repo/discord/Tessary"},
    };
    for (const auto& c : cases) {
        // Set or unset anew for each row, and the shell is new as well, so neither the variable
        // nor the resource folder carries over from the row before.
        home.set_env("TESSARY_PATH", c.env);
        auto shell = std::make_shared<FakeShell>();
        shell->set_resource_dir(c.resources);
        EXPECT_EQ(app::resolve_tessary_path(shell, c.exe), c.expected) << c.env.value_or("(unset)") << " " << c.exe;
    }
}

}  // namespace
}  // namespace qm::test
