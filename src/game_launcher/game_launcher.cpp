/*
 * Picks the launcher for a game and carries out the steps around its command line. launch takes
 * the context out of the builder and hands it to the first launcher of a fresh registry that
 * supports the application id. A launcher describes its game in a LaunchPlan, from which
 * run_launch enters the folder, prepares, spawns, waits and looks for the game among the running
 * processes. That order matters, because preparation and game both work in the folder entered
 * first. The first step that fails ends the launch with its text.
 */
#include "game_launcher/game_launcher.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "build_settings.hpp"
#include "game_launcher/text_forms.hpp"
#include "game_launchers/wow/wow_launcher.hpp"
#include "game_launchers/zerith/zerith_launcher.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"
#include "util/os_error.hpp"
#include "util/proc_scan.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace qm::game_launcher {
namespace {

// A case-sensitive substring test, so "Wow" is found in "Wow.exe" but not in "wow.exe". An empty
// fragment matches as soon as the list holds one name.
bool any_name_contains(const std::vector<std::string>& names, const std::string& fragment) {
    for (const auto& name : names)
        if (name.find(fragment) != std::string::npos)
            return true;
    return false;
}

}  // namespace

std::vector<std::string> running_process_names() {
    std::vector<std::string> names;
    for (auto& entry : proc::scan_processes())
        names.push_back(std::move(entry.name));
    return names;
}

void write_to_event_journal(const std::string& event, const nlohmann::json& payload) {
    logger::log_event(event, payload);
}

LaunchEnvironment::LaunchEnvironment() : server_address(build::GameServerAddress) {}

// The order counts: launch stops at the first launcher that supports the id.
std::vector<std::unique_ptr<GameLauncher>> registry() {
    std::vector<std::unique_ptr<GameLauncher>> launchers;
    launchers.push_back(std::make_unique<game_launchers::ZerithLauncher>());
    launchers.push_back(std::make_unique<game_launchers::WowLauncher>());
    return launchers;
}

LaunchResult launch(LaunchBuilder builder, const LaunchEnvironment& environment) {
    if (!builder.context)
        return std::unexpected("LaunchBuilder missing context");
    // Moved into a local that outlives the launcher's call, which receives it by reference.
    const LaunchContext context = std::move(*builder.context);
    for (const auto& launcher : registry())
        if (launcher->supports(context.application_id))
            return launcher->launch(context, environment);
    return std::unexpected("No launcher registered for application_id '" + context.application_id + "'");
}

// Prefix and extra arguments go in unquoted, so the shell splits them into words. With Q as the
// quoted install folder, prefix "env A=1", program below it "x.exe", word "-a" and arguments "-b"
// give "env A=1 Q/x.exe -a -b"; without the prefix the line starts with plan.program instead.
std::string shell_command_line(const LaunchContext& context, const LaunchPlan& plan) {
    const std::string prefix{trim_white_space(context.launch_prefix)};
    const std::string args{trim_white_space(context.launch_args)};
    std::string line =
        prefix.empty() ? plan.program : shell_quote(context.install_dir) + "/" + plan.program_below_install_dir;
    for (const auto& word : plan.shell_words)
        line += " " + word;
    if (!args.empty())
        line += " " + args;
    if (!prefix.empty())
        line = prefix + " " + line;
    return line;
}

LaunchResult run_launch(const LaunchContext& context, const LaunchPlan& plan, const LaunchEnvironment& environment) {
    const std::string log_context = LogContext::make("GameLauncher").with_operation("Launch").text();

    // The whole process follows the game into its folder. A relative folder would then mean something else for the
    // preparation and the game than it did for the change itself, so only an absolute one is entered.
    if (!context.install_dir.empty() && context.install_dir.front() != '/')
        return std::unexpected("Failed to change directory: the install folder is not an absolute path: " +
                               quote_debug(context.install_dir));
    // An empty folder passes the check above and is refused here, since chdir fails on an empty
    // path.
    if (::chdir(context.install_dir.c_str()) != 0)
        return std::unexpected("Failed to change directory: " + last_os_error_text());

    // Declared outside the block below so that it lives until this function returns; inside it,
    // the lock would be dropped before the game had started.
    PreparationHold hold;
    if (plan.prepare) {
        auto prepared = plan.prepare();
        if (!prepared)
            return std::unexpected(std::move(prepared.error()));
        hold = std::move(*prepared);
    }

    process::SpawnOptions options;
    options.cwd = context.install_dir;
    // Settings made only of white space count as unset. The direct form hands its arguments over
    // as a list, with no shell to split or expand them; a prefix or extra arguments need the shell
    // form.
    if (trim_white_space(context.launch_prefix).empty() && trim_white_space(context.launch_args).empty()) {
        log::info(plan.log_target, "{} Launch command ({}): {}", log_context, plan.direct_label, plan.direct_log_text);
        options.program = plan.program;
        options.args = plan.direct_args;
    } else {
        const std::string line = shell_command_line(context, plan);
        log::info(plan.log_target, "{} Launch command ({}): {}", log_context, plan.shell_label, line);
        options.program = "sh";
        options.args = {"-c", line};
    }
    auto child = process::spawn(options);
    if (!child)
        return std::unexpected(child.error());
    // Nobody else waits for the game: without a waiter of its own it would stay a zombie after it ends, and the
    // process watch would go on seeing it.
    process::reap_in_background(child->pid);

    std::this_thread::sleep_for(environment.timing.settle);
    const auto names = environment.process_names();
    // The check goes by name, not by the child's pid, because in the shell form the child is "sh".
    // Both names are looked up in the same snapshot.
    if (!any_name_contains(names, plan.process_name) && !any_name_contains(names, plan.fallback_process_name))
        return std::unexpected("Failed to start game");
    if (environment.app) {
        // The game is already running here, so this error speaks of the missed announcement and
        // not of the start.
        if (auto emitted = environment.app->emit("game_state_changed", true); !emitted)
            return std::unexpected("Failed to emit game state: " + emitted.error());
    }
    return {};
}

}  // namespace qm::game_launcher
