/*
 * Starts child programs with posix_spawn, waits for them with or without a deadline, and collects
 * their output. run builds on the rest: it spawns, drains both pipes, then leaves the child to
 * wait_until, which blocks, watches a pidfd or looks at intervals, and kills at the deadline. A
 * child is reaped once: after a wait has returned its status the pid may name another process, so
 * it must not be waited for or killed again. Failures come back as error text.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/engine_environment.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace qm::process {
namespace {

// Owns the spawn file actions, so each return path of spawn frees them. A copy would destroy the
// same object twice.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// Fills either the exit code or the signal: a child that returned 3 gives code 3 and no signal,
// one ended by SIGKILL gives signal 9 and no code.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status))
        s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        s.signal = WTERMSIG(status);
    return s;
}

// Both ends are close-on-exec, so a program started elsewhere in the process does not inherit
// them; a stray copy of the write end would hold back end of file. On failure neither argument
// changes.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

}  // namespace

std::string ExitStatus::text() const {
    if (code)
        return "exit status: " + std::to_string(*code);
    if (signal)
        return "signal: " + std::to_string(*signal);
    return "unknown status";
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    // A name with a slash is taken as a path without a check; posix_spawn reports it if it cannot
    // be run.
    if (name.find('/') != std::string_view::npos)
        return std::filesystem::path{name};
    const char* path = std::getenv("PATH");
    // The fallback serves only an unset PATH. One that is set but empty names no folder, so
    // nothing is found.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // Empty parts are skipped and do not mean the current folder: "/a::/b" searches /a and /b.
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path{dir} / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// On success the caller holds our pipe ends in Child and has to see that its pid is reaped, as run
// does through wait_until.
std::expected<Child, std::string> spawn(const SpawnOptions& options) {
    auto program = find_in_path(options.program);
    if (!program)
        return std::unexpected(os_error_text(ENOENT));

    // The child carries these actions out in the order they are added. Closing from 3 up must stay
    // last, because the pipe ends are duplicated from higher descriptors.
    FileActions fa;
    Child child;
    // If the parent kept the write end of stdout or stderr, its reads would never reach end of
    // file.
    UniqueFd child_in, child_out, child_err;  // the child's ends, closed here after the spawn
    // Prepares one standard stream, numbered `target` in the child. `ours` and `theirs` are filled
    // only for a pipe; `child_reads` decides which of them gets the read end.
    auto setup = [&](Stdio how, int target, UniqueFd& ours, UniqueFd& theirs, bool child_reads) -> bool {
        switch (how) {
            case Stdio::Inherit:
                return true;
            case Stdio::Null:
                return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                                        child_reads ? O_RDONLY : O_WRONLY, 0) == 0;
            case Stdio::Pipe: {
                UniqueFd r, w;
                if (!make_pipe(r, w))
                    return false;
                if (child_reads) {
                    theirs = std::move(r);
                    ours = std::move(w);
                } else {
                    theirs = std::move(w);
                    ours = std::move(r);
                }
                // This only records the duplication, which happens during posix_spawn, so `theirs`
                // must outlive the lambda. The duplicate at `target` is not close-on-exec.
                return posix_spawn_file_actions_adddup2(&fa.actions, theirs.get(), target) == 0;
            }
        }
        return false;
    };
    if (!setup(options.in, 0, child.stdin_fd, child_in, true) ||
        !setup(options.out, 1, child.stdout_fd, child_out, false) ||
        !setup(options.err, 2, child.stderr_fd, child_err, false))
        return std::unexpected(last_os_error_text());
    if (options.cwd)
        posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str());
    // Nothing of ours leaks into the child, whatever was opened without O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    std::vector<std::string> argv_storage;
    argv_storage.push_back(options.program);
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    // Pointers are taken only once argv_storage is complete, since its growth would move the
    // strings. envp follows the same order below.
    std::vector<char*> argv;
    for (auto& a : argv_storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child gets the environment the launcher was started with: the web engine's settings that
    // the launcher put in its own environment are for its web processes only.
    const std::vector<std::string> engine_only = engine_variables_set_by_launcher();
    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry{*e};
        const std::string_view name = entry.substr(0, entry.find('='));
        // An entry of extra_env replaces the inherited one: with LANG=de inherited and LANG=C
        // given, the first is dropped here and the second appended below. An engine variable named
        // in extra_env therefore still reaches the child.
        bool left_out = std::ranges::find(engine_only, name) != engine_only.end();
        for (const auto& [k, v] : options.extra_env)
            if (name == k)
                left_out = true;
        if (!left_out)
            env_storage.emplace_back(entry);
    }
    for (const auto& [k, v] : options.extra_env)
        env_storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling (we ignore SIGPIPE ourselves).
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but leaves ignored ones ignored, so SIGPIPE has to be
    // named.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without an empty mask the child would start with the signals that the calling thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&child.pid, program->c_str(), &fa.actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number and does not report through errno, so the text is made
    // from rc.
    if (rc != 0)
        return std::unexpected(os_error_text(rc));
    return child;
}

// Blocks until the child ends and reaps it; a signal that interrupts the call only restarts it.
std::expected<ExitStatus, std::string> wait(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0)
            return decode(status);
        if (errno != EINTR)
            return std::unexpected(last_os_error_text());
    }
}

// An empty optional means the child still runs. A status means it has been reaped, so the caller
// must keep that answer and not ask again.
std::expected<std::optional<ExitStatus>, std::string> try_wait(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0)
        return std::unexpected(last_os_error_text());
    if (r == 0)
        return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>{decode(status)};
}

// Hands the pid over for good: the thread discards the status, and the caller must not wait for
// this child afterwards.
void reap_in_background(pid_t pid) {
    std::thread([pid] { (void)wait(pid); }).detach();
}

namespace {

// Kills the child that is still running at its deadline and reaps it. The child is ours and not
// reaped yet, so its pid cannot have been handed to another process.
std::expected<Ended, std::string> end_at_deadline(pid_t pid) {
    ::kill(pid, SIGKILL);
    // If the child ended just before the kill, this still collects its own status, though the
    // result says it timed out.
    auto status = wait(pid);
    if (!status)
        return std::unexpected(status.error());
    return Ended{*status, true};
}

// Looks at the child with waitpid(WNOHANG) at growing intervals. Nothing but this pid is waited
// for, so the detached reapers of other children and their statuses stay untouched.
std::expected<Ended, std::string> poll_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    constexpr ChildPollTiming Timing{};
    auto pause = Timing.first_look;
    for (;;) {
        int status = 0;
        // The child is looked at before the clock, so one that has already ended is not reported
        // as timed out, even past the deadline.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return std::unexpected(last_os_error_text());
        if (r == pid)
            return Ended{decode(status), false};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return end_at_deadline(pid);
        // The sleep is cut to the time left: with a pause of 50 ms and 30 ms to go it lasts 30 ms,
        // and one more look follows before the kill.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // Doubling notices a short-lived child soon and wakes rarely for a long one.
        pause = std::min(pause * 2, Timing.longest_look);
    }
}

}  // namespace

std::expected<Ended, std::string> wait_until(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                                             EndWatch watch) {
    if (!deadline) {
        auto status = wait(pid);
        if (!status)
            return std::unexpected(status.error());
        return Ended{*status, false};
    }
    // A pidfd turns "the child has ended" into something poll can wait for with a time-out.
    UniqueFd pidfd;
    // If the call fails, for instance on a kernel without it, the looks at intervals take over.
    if (watch == EndWatch::Automatic)
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd)
        return poll_until(pid, *deadline);
    for (;;) {
        // Rounded up, 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0 and the child
        // would be killed early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{pidfd.get(), POLLIN, 0};
        const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return poll_until(pid, *deadline);  // the child is still to be ended or reaped either way
        // The pidfd turns readable when the child has ended, so this wait returns at once. After a
        // time-out or an interruption the loop works out the time left again.
        if (n > 0) {
            auto status = wait(pid);
            if (!status)
                return std::unexpected(status.error());
            return Ended{*status, false};
        }
    }
    return end_at_deadline(pid);
}

std::expected<Output, std::string> run(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout) {
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    // The child gets an empty input, so it cannot take what is meant for the launcher's own stdin.
    if (options.in == Stdio::Inherit)
        options.in = Stdio::Null;
    auto child = spawn(options);
    if (!child)
        return std::unexpected(child.error());
    Output output;
    // One deadline covers reading and waiting: with a timeout of 5 s and 4 s spent on the pipes,
    // wait_until has 1 s left.
    const auto deadline = timeout ? std::optional{std::chrono::steady_clock::now() + *timeout} : std::nullopt;
    pollfd fds[2] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int open = 2;
    char buffer[16384];
    // Both pipes are read side by side, because a child blocked on a full one would never finish
    // the other. End of file needs all holders of the write end to close it, so a grandchild that
    // inherited it keeps the loop going.
    while (open > 0) {
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait_ms = static_cast<int>(left.count());
        }
        const int n = ::poll(fds, 2, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up may come without POLLIN, so it leads to a read too, which gets the
            // remaining bytes or end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll ignores negative descriptors, so this stream drops out while the other goes
                // on. The descriptor itself stays with `child`.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // The pipes are closed or the deadline has passed; either way the child gets what is left of it.
    auto ended = wait_until(child->pid, deadline);
    if (!ended)
        return std::unexpected(ended.error());
    output.status = ended->status;
    output.timed_out = ended->timed_out;
    return output;
}

}  // namespace qm::process
