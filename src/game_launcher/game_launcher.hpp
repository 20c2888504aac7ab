#pragma once
// Starting a game: the launch settings of one launch, the per-game launchers, the registry that picks one, and the
// steps that every launcher takes around its own command line.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace qm::game_launcher {

using LaunchResult = std::expected<void, std::string>;
// Whatever a launch's preparation keeps until the game has started (none: nothing).
using PreparationHold = std::shared_ptr<void>;

// What a launcher needs, gathered from the configuration once per launch.
struct LaunchContext {
    std::string application_id;
    std::string install_dir;
    std::string language;
    std::string server_type;  // reaches the log and the journal only
    std::string launch_args;
    std::string launch_prefix;
    bool launch_as_admin = false;  // reaches the journal only
};

struct LaunchBuilder {
    std::optional<LaunchContext> context;
};

struct LaunchTiming {
    // How long a started game gets before the process list must show it.
    std::chrono::milliseconds settle{2000};
};

// Names of the running processes (zombies left out). Replaceable so that tests see only their own games.
using ProcessNames = std::function<std::vector<std::string>()>;
std::vector<std::string> running_process_names();

// Where the launch and the process watch record their events; by default the event journal.
using Journal = std::function<void(const std::string& event, const nlohmann::json& payload)>;
void write_to_event_journal(const std::string& event, const nlohmann::json& payload);

struct LaunchEnvironment {
    LaunchTiming timing;
    // Receives "game_state_changed"; none: no event.
    shell::AppHandle app;
    ProcessNames process_names = running_process_names;
    // The game's login server, shared by both Zerith editions.
    std::string server_address;
    Journal journal = write_to_event_journal;

    LaunchEnvironment();
};

class GameLauncher {
public:
    virtual ~GameLauncher() = default;
    // Exact, case-sensitive comparison with the launcher's own application ids.
    virtual bool supports(const std::string& application_id) const = 0;
    virtual LaunchResult launch(const LaunchContext& context, const LaunchEnvironment& environment) const = 0;
};

// Zerith first, World of Warcraft second; built afresh for each launch.
std::vector<std::unique_ptr<GameLauncher>> registry();

// Runs the first launcher that supports the context's application id, on the calling thread.
LaunchResult launch(LaunchBuilder builder, const LaunchEnvironment& environment = {});

// What one launcher puts into the common launch steps.
struct LaunchPlan {
    std::string log_target;
    // The program of the direct form and of the shell form without a prefix, relative to the install folder.
    std::string program;
    // With a prefix the shell form names the program as install folder + "/" + this.
    std::string program_below_install_dir;
    std::vector<std::string> direct_args;
    // Follow the program in the shell form; values from the configuration are already shell-quoted.
    std::vector<std::string> shell_words;
    // "{context} Launch command ({direct_label}): {direct_log_text}"
    std::string direct_label;
    std::string direct_log_text;
    // "{context} Launch command ({shell_label}): {command line}"
    std::string shell_label;
    // Start check: any process whose name contains the first, else the second.
    std::string process_name;
    std::string fallback_process_name;
    // Runs in the install folder before anything is started; its error ends the launch. What it answers is kept until
    // the start check is done (the lock of the language folders it prepared, so the game starts on them whole).
    std::function<std::expected<PreparationHold, std::string>()> prepare;
};

// The steps common to every launcher: enter the install folder, prepare, start in the direct or the shell form,
// let the game settle, confirm it runs, announce it.
LaunchResult run_launch(const LaunchContext& context, const LaunchPlan& plan, const LaunchEnvironment& environment);

// The shell form's command line for these settings (exposed for the launchers' tests).
std::string shell_command_line(const LaunchContext& context, const LaunchPlan& plan);

}  // namespace qm::game_launcher
