#pragma once
// Runs one command through the real dispatcher and waits for its answer.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "util/process.hpp"

namespace qm::test {

// nullopt when no command has that name.
// `timeout` is a safety net: a command that has not answered by then fails the test.
std::optional<app::CommandResult> invoke(const shell::AppHandle& app, const std::string& name,
                                         const app::Json& args = app::Json::object(),
                                         std::chrono::milliseconds timeout = SafetyLimit);

// Runs one shell operation ("shell:app.version", ...) for the page of `window` and waits for its answer.
app::CommandResult invoke_operation(const shell::AppHandle& app, const std::string& window, const std::string& name,
                                    const app::Json& args = app::Json::object(),
                                    std::chrono::milliseconds timeout = SafetyLimit);

// What a launcher-invoke process printed, and whether it answered (ended by itself within its deadline).
struct InvokeAnswer {
    std::string out;
    std::string err;
    bool answered = false;
};

// Runs `command` with `args` in a launcher-invoke process of its own against the launcher API at `server`, under the
// resource limits of `prlimit_options` ("--fsize=4194304"; none, or no prlimit on the machine: without limits).
// `deadline` is a safety net: a process still running then is killed, and the test fails as for a command that never
// answered; so does a process ended by a signal (a limit it ran into). `options` go to launcher-invoke
// ("--no-fixed-pauses"). A `wrapper` (a program and its first arguments) starts launcher-invoke in its place:
// {QM_REFUSE_SYSCALL_PATH, "flock", "ENOLCK"} runs it where the file system keeps no locks.
InvokeAnswer run_launcher_invoke(const std::string& command, const app::Json& args, const std::string& server,
                                 const std::vector<std::string>& prlimit_options = {},
                                 std::chrono::milliseconds deadline = SafetyLimit,
                                 const std::vector<std::string>& options = {},
                                 const std::vector<std::string>& wrapper = {});

// The user and group that run_launcher_invoke_as_another_user runs as.
inline constexpr uid_t AnotherUser = 65534;
inline constexpr gid_t AnotherUsersGroup = 65534;

// Makes `path`, and everything below it when it is a folder, the other user's; links are changed, never followed.
void hand_over_to_another_user(const std::filesystem::path& path);

struct AnotherUserRun {
    // Files and folders (each with everything below it) that become the other user's before it runs, where they
    // exist: the settings it saves, a log folder that a run as root made.
    std::vector<std::filesystem::path> handed_over;
    // Options for launcher-invoke ("--no-fixed-pauses").
    std::vector<std::string> options;
    // A program and its first arguments that start the run, as root, in the other user's place: one that makes a
    // mount namespace of its own for it.
    std::vector<std::string> wrapper;
};

// Runs `command` as run_launcher_invoke does, as another user (uid and gid 65534, no groups), for whom the home and
// log folder of `home` are opened: it reads the settings and writes its log, and whatever else of the home it may
// write is up to the test (`run.handed_over`). That needs root and setpriv; without them the calling test is skipped,
// and nothing is answered.
std::optional<InvokeAnswer> run_launcher_invoke_as_another_user(const TempHome& home, const std::string& command,
                                                                const app::Json& args, const std::string& server,
                                                                const AnotherUserRun& run = {});

// A launcher that stays: a launcher-invoke process (--lines) that runs one command per call, and keeps what it cached
// from one call to the next, as a launcher does while its window is open. Its log goes to this program's standard
// error. The process ends when the session goes.
class LauncherInvokeSession {
public:
    LauncherInvokeSession();
    ~LauncherInvokeSession();
    LauncherInvokeSession(const LauncherInvokeSession&) = delete;
    LauncherInvokeSession& operator=(const LauncherInvokeSession&) = delete;

    // Runs `command` and answers its value or its rejection. `deadline` is a safety net: a session that has not
    // answered by then fails the test, and the answer is the rejection "no answer".
    app::CommandResult call(const std::string& command, const app::Json& args = app::Json::object(),
                            std::chrono::milliseconds deadline = SafetyLimit);

private:
    process::Child child_;
    std::string received_;
};

}  // namespace qm::test
