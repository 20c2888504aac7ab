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
// The child deadline: waits for the child to end, but no later than `deadline`; a child still
// running then is killed (SIGKILL) and reaped. Whatever the child did with its output, its whole
// life is bounded. Without a deadline it waits as long as the child runs.
std::expected<Ended, std::string> wait_until(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline);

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
