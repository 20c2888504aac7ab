#pragma once
// The one way the launcher starts programs: posix_spawn with an explicit working folder, every
// other descriptor closed in the child, and a waiter for children nobody else waits for.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace qm::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    std::string program;            // a path, or a name looked up in PATH
    std::vector<std::string> args;  // without the program name
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) the environment
};

struct Child {
    pid_t pid = -1;
    UniqueFd stdin_fd;   // when in == Pipe (our writing end)
    UniqueFd stdout_fd;  // when out == Pipe (our reading end)
    UniqueFd stderr_fd;  // when err == Pipe (our reading end)
};

struct ExitStatus {
    std::optional<int> code;    // normal exit
    std::optional<int> signal;  // killed by a signal
    bool success() const { return code == 0; }
    // "exit status: N" / "signal: N"
    std::string text() const;
};

// Starts the program with the environment the launcher was started with (the web engine's settings
// that the launcher set for itself left out) and `extra_env`. The error is
// "<system message> (os error N)".
std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Waits for the child to end.
std::expected<ExitStatus, std::string> wait(pid_t pid);
// Answers the status when the child has ended, nullopt when it still runs.
std::expected<std::optional<ExitStatus>, std::string> try_wait(pid_t pid);
// Waits in a detached thread so that the child never stays a zombie.
void reap_in_background(pid_t pid);

struct Ended {
    ExitStatus status;
    bool timed_out = false;  // the child was still running at the deadline, and was killed
};

// How wait_until learns that the child has ended before its deadline.
enum class EndWatch {
    // A pidfd (pidfd_open), which poll() waits on with the deadline as its time-out; where the call
    // fails (a kernel before 5.3, a sandbox whose system-call filter refuses it, no descriptor
    // left), the same as Polling.
    Automatic,
    // The child is looked at with waitpid(WNOHANG), at growing intervals, until the deadline.
    Polling,
};

// The intervals of EndWatch::Polling: the first look follows after `first_look`, each pause is
// twice the one before, up to `longest_look`. A child that ends is seen at most that late.
struct ChildPollTiming {
    std::chrono::milliseconds first_look{1};
    std::chrono::milliseconds longest_look{25};
};

// The child deadline: waits for the child to end, but no later than `deadline`; a child still
// running then is killed (SIGKILL) and reaped. Whatever the child did with its output, its whole
// life is bounded. Without a deadline it waits as long as the child runs.
std::expected<Ended, std::string> wait_until(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                                             EndWatch watch = EndWatch::Automatic);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // the child was killed after `timeout`
};

// Runs to completion (or until `timeout`, then SIGKILL and reap), collecting stdout and stderr.
// The time-out covers the child's whole life, also after it has closed its output.
std::expected<Output, std::string> run(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout = {});

// The first executable regular file of that name in PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace qm::process
