/*
 * Runs launcher commands for tests in two ways. In this process, a command is dispatched and its
 * callback turned into a blocking wait, which throws when no answer comes. Through the
 * launcher-invoke program, a command gets its own process, or a session keeps one process and
 * exchanges a line of JSON per call. For single runs the command line is built first, then other
 * programs are put in front of it, and run_invoke_process starts the result and reports trouble as
 * test failures.
 */
#include "support/invoke.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

#include "app/shell_operations.hpp"
#include "presence/json_text.hpp"
#include "util/files.hpp"

namespace qm::test {

std::optional<app::CommandResult> invoke(const shell::AppHandle& app, const std::string& name, const app::Json& args,
                                         std::chrono::milliseconds timeout) {
    // Shared with the callback, so an answer that arrives after the timeout still finds a live
    // promise although this function has already thrown.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    // False from dispatch means no answer will come, so nullopt is returned without waiting.
    if (!app::dispatch(app::command_table(), app, name, args,
                       [promise](app::CommandResult r) { promise->set_value(std::move(r)); }))
        return std::nullopt;
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("command " + name + " did not answer");
    return future.get();
}

app::CommandResult invoke_operation(const shell::AppHandle& app, const std::string& window, const std::string& name,
                                    const app::Json& args, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    app::dispatch_shell_operation(app, window, name, args,
                                  [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("operation " + name + " did not answer");
    return future.get();
}

namespace {

// The expectations record failures but do not return, so the caller still gets the output of a run
// that timed out or was ended by a signal, with the last field false. An exit code other than 0
// counts as an answer, since only the presence of a code is checked.
InvokeAnswer run_invoke_process(const process::SpawnOptions& o, const std::string& command,
                                std::chrono::milliseconds deadline) {
    auto r = process::run(o, deadline);
    EXPECT_TRUE(r) << r.error();
    if (!r)
        return {};
    EXPECT_FALSE(r->timed_out) << command << " never answered";
    EXPECT_TRUE(r->status.code.has_value()) << command << " ended by " << r->status.text() << "\n" << r->err;
    return {r->out, r->err, !r->timed_out && r->status.code.has_value()};
}

process::SpawnOptions invoke_options(const std::string& command, const app::Json& args, const std::string& server) {
    return {.program = QM_LAUNCHER_INVOKE_PATH,
            .args = {command, args.dump(), "--server", server},
            .out = process::Stdio::Pipe,
            .err = process::Stdio::Pipe};
}

// Has `wrapper` (a program and its first arguments) start the program of `o` in its place.
void start_through(process::SpawnOptions& o, const std::vector<std::string>& wrapper) {
    if (wrapper.empty())
        return;
    // The program goes in first and the wrapper's arguments in front of it. With program p,
    // arguments {a} and wrapper {w, x}, the arguments become {p, a}, then {x, p, a}, and w is
    // started: w x p a.
    o.args.insert(o.args.begin(), o.program);
    o.args.insert(o.args.begin(), wrapper.begin() + 1, wrapper.end());
    o.program = wrapper.front();
}

}  // namespace

InvokeAnswer run_launcher_invoke(const std::string& command, const app::Json& args, const std::string& server,
                                 const std::vector<std::string>& prlimit_options, std::chrono::milliseconds deadline,
                                 const std::vector<std::string>& options, const std::vector<std::string>& wrapper) {
    process::SpawnOptions o = invoke_options(command, args, server);
    o.args.insert(o.args.end(), options.begin(), options.end());
    start_through(o, wrapper);
    // prlimit goes in front of the wrapper, so the limits hold for the wrapper and for what it
    // starts. The "--" ends prlimit's own options: {"--fsize=0"} gives prlimit --fsize=0 --
    // program arguments. Where prlimit is not found, the program runs without these limits.
    if (!prlimit_options.empty() && process::find_in_path("prlimit")) {
        std::vector<std::string> front = prlimit_options;
        front.push_back("--");
        front.push_back(o.program);
        o.args.insert(o.args.begin(), front.begin(), front.end());
        o.program = "prlimit";
    }
    return run_invoke_process(o, command, deadline);
}

void hand_over_to_another_user(const std::filesystem::path& path) {
    auto give = [](const std::filesystem::path& p) {
        // lchown changes a link itself, so a link in the tree does not give away a file outside
        // it.
        EXPECT_EQ(::lchown(p.c_str(), AnotherUser, AnotherUsersGroup), 0) << p << ": " << std::strerror(errno);
    };
    give(path);
    // A link to a folder is no folder by its own status, so it is handed over without walking its
    // target.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        give(entry.path());
}

std::optional<InvokeAnswer> run_launcher_invoke_as_another_user(const TempHome& home, const std::string& command,
                                                                const app::Json& args, const std::string& server,
                                                                const AnotherUserRun& run) {
    const char* cannot = ::geteuid() != 0                    ? "needs root to run launcher-invoke as another user"
                         : !process::find_in_path("setpriv") ? "running as root without setpriv"
                                                             : nullptr;
    if (cannot) {
        // GTEST_SKIP returns from the function it stands in, which must answer nothing.
        [cannot] { GTEST_SKIP() << cannot; }();
        return std::nullopt;
    }
    // The other user must be able to pass through and write in these folders, which keep their
    // owner. The change is not recursive, and all three must exist, because permissions throws on
    // a missing path.
    for (const auto& folder : {home.home(), home.home() / ".local", home.data_home()})
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    // Paths that do not exist are skipped; a dangling link counts as existing because its own
    // status is asked for.
    for (const auto& path : run.handed_over)
        if (std::filesystem::exists(std::filesystem::symlink_status(path)))
            hand_over_to_another_user(path);
    process::SpawnOptions o = invoke_options(command, args, server);
    o.args.insert(o.args.end(), run.options.begin(), run.options.end());
    // Clearing the supplementary groups matters, since those of root would otherwise remain and
    // could still open files to the other user.
    o.args.insert(o.args.begin(), {"--reuid=" + std::to_string(AnotherUser),
                                   "--regid=" + std::to_string(AnotherUsersGroup), "--clear-groups", o.program});
    o.program = "setpriv";
    // Put in front of setpriv, so the wrapper itself still runs as root and only what setpriv
    // starts has the other user's ids.
    start_through(o, run.wrapper);
    return run_invoke_process(o, command, SafetyLimit);
}

LauncherInvokeSession::LauncherInvokeSession() {
    // Like the launcher, the test program ignores SIGPIPE: a session that ended early fails the call that writes to
    // it instead of ending the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // The error output is inherited because call() reads standard output only: a piped one that
    // nobody drains could fill and block the session.
    auto child = process::spawn({.program = QM_LAUNCHER_INVOKE_PATH,
                                 .args = {"--lines"},
                                 .in = process::Stdio::Pipe,
                                 .out = process::Stdio::Pipe,
                                 .err = process::Stdio::Inherit});
    if (!child)
        throw std::runtime_error("launcher-invoke did not start: " + child.error());
    child_ = std::move(*child);
}

LauncherInvokeSession::~LauncherInvokeSession() {
    // The end of its input ends it; one that does not end is killed at the deadline.
    child_.stdin_fd.reset();
    auto ended = process::wait_until(child_.pid, std::chrono::steady_clock::now() + SafetyLimit);
    EXPECT_TRUE(ended && !ended->timed_out) << "the launcher-invoke session did not end";
}

app::CommandResult LauncherInvokeSession::call(const std::string& command, const app::Json& args,
                                               std::chrono::milliseconds deadline) {
    // dump() escapes line breaks inside strings, so the request is exactly one line and the added
    // one ends it.
    if (auto sent = write_all(child_.stdin_fd.get(), app::Json::array({command, args}).dump() + "\n"); !sent) {
        ADD_FAILURE() << "the launcher-invoke session took no command " << command << ": " << sent.error();
        return app::reject("no answer");
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::size_t end;
    // What an earlier read left over is searched first, so a line that has already arrived is used
    // without polling.
    while ((end = received_.find('\n')) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{.fd = child_.stdout_fd.get(), .events = POLLIN, .revents = 0};
        // Time running out gives 0 here and then n = 0, so a timeout and the end of the output
        // share the failure below.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        char chunk[4096];
        const ssize_t n = ready > 0 ? ::read(child_.stdout_fd.get(), chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "the launcher-invoke session did not answer " << command;
            return app::reject("no answer");
        }
        received_.append(chunk, static_cast<std::size_t>(n));
    }
    // With exceptions off, text that is not JSON gives a discarded value, which the check below
    // reports as a test failure.
    const auto answer = parse_json<app::Json>(received_.substr(0, end), nullptr, false);
    // Only the line and its line break go; bytes after them stay for the next call.
    received_.erase(0, end + 1);
    if (answer.is_discarded() || !answer.contains("ok")) {
        ADD_FAILURE() << "not an answer of launcher-invoke: " << answer.dump();
        return app::reject("no answer");
    }
    if (answer["ok"] == true)
        return answer["value"];
    return std::unexpected(answer["error"]);
}

}  // namespace qm::test
