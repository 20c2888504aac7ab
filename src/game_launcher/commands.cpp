// The page's commands for launching, the language, the process watch, the game tools and the client fixes.
#include "app/commands.hpp"
#include "game_launcher/game_tools.hpp"
#include "game_launcher/language_switch.hpp"
#include "game_launcher/launch_command.hpp"
#include "game_launcher/process_watch.hpp"

namespace qm::app {
namespace {

// A failure keeps its error text unchanged on the way to the page; success carries no value, so
// the page gets JSON null.
CommandResult to_result(const std::expected<void, std::string>& outcome) {
    if (!outcome)
        return reject(outcome.error());
    return Json(nullptr);
}

// Takes the shared shape of the tool and fix commands: one required folder in, a ToolResult out.
// The closure copies the function pointer, so it stays valid after this call returns.
void add_install_dir_command(CommandTable& table, const char* name,
                             game_launcher::ToolResult (*body)(const std::string&)) {
    table.add(name, Road::Async, [body](Args& args, const shell::AppHandle&) -> CommandResult {
        auto install_dir = args.text("installDir");
        // Checked before body runs, so a call with bad arguments starts no tool and changes no
        // file.
        if (!args.ok())
            return args.fail();
        return to_result(body(install_dir));
    });
}

}  // namespace

void register_game_launcher_commands(CommandTable& table) {
    table.add("launch_game_command", Road::Async, [](Args& args, const shell::AppHandle& app) -> CommandResult {
        auto game_id = args.opt_text("gameId");
        if (!args.ok())
            return args.fail();
        // Only the app handle is filled in; the process list, the journal and the 2000 ms settle
        // time keep their defaults. run_launch emits "game_state_changed" only when a handle is
        // present.
        game_launcher::LaunchEnvironment environment;
        environment.app = app;
        return to_result(game_launcher::launch_game(game_id, environment));
    });

    table.add("set_language_command", Road::Async, [](Args& args, const shell::AppHandle& app) -> CommandResult {
        auto language = args.text("language");
        auto game_id = args.opt_text("gameId");
        // One check covers both reads above, so the language is not switched on half-read
        // arguments.
        if (!args.ok())
            return args.fail();
        return to_result(game_launcher::set_language(language, game_id, app));
    });
    table.add("get_language_switch_progress", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        // Read once into a local, so the message and the percentage sent to the page come from the
        // same answer.
        const auto progress = game_launcher::language_switch_progress();
        return Json{{"message", progress.message}, {"percentage", progress.percentage}};
    });

    table.add("check_game_running", Road::Async, [](Args& args, const shell::AppHandle&) -> CommandResult {
        auto game_id = args.opt_text("gameId");
        if (!args.ok())
            return args.fail();
        return Json(game_launcher::game_watch().check_game_running(game_id));
    });
    table.add("check_zerith_process", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        return Json(game_launcher::game_watch().check_zerith_process());
    });
    table.add("is_game_running", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        return Json(game_launcher::game_watch().is_game_running());
    });

    // These five differ only in the function passed; argument handling and error texts go through
    // the one closure.
    add_install_dir_command(table, "start_tool_dpsmeter", game_launcher::start_tool_dpsmeter);
    add_install_dir_command(table, "start_tool_ultratesk", game_launcher::start_tool_ultratesk);
    add_install_dir_command(table, "start_tool_vorpenconsole", game_launcher::start_tool_vorpenconsole);
    add_install_dir_command(table, "fix_flicker", game_launcher::fix_flicker);
    add_install_dir_command(table, "fix_default_renderer", game_launcher::fix_default_renderer);
}

}  // namespace qm::app
