// The page's configuration commands: per-game getters and setters, language, minimise-to-tray,
// the install-folder check and the whole record.

#include "app/commands.hpp"
#include "config/config.hpp"
#include "config/config_file.hpp"
#include "game/ids.hpp"
#include "game/white_space.hpp"
#include "logger/log.hpp"
#include "util/os_error.hpp"
#include "util/permissions.hpp"

namespace qm::app {
namespace {

// Log targets: the install-folder code logs under the first, the server type commands under the
// second.
constexpr std::string_view ConfigTarget = "app_lib::config";
constexpr std::string_view AppTarget = "app_lib";

using config::Config;

// Answers false for a blank folder, rejects when the folder cannot be created, and otherwise
// answers with the result of the permission check. The page therefore has to tell a false reply
// from a rejected call.
CommandResult check_install_dir_permissions(const std::optional<std::string>& game_id) {
    const Config c = config::get_config_cached();
    const std::string dir = c.install_dir_for_application(game::canonical_application_id_for(game_id));
    if (game::is_blank(dir))
        return Json(false);
    // The folder is created before the check, so asking about a folder that does not exist yet
    // leaves it on disk.
    if (auto ec = config::create_dir_all(dir)) {
        const std::string text = "Failed to create installation directory: " + os_error_text(ec);
        log::error(ConfigTarget, "{}", text);
        return reject(text);
    }
    return Json(check_directory_permissions(dir));
}

}  // namespace

// Adds the handlers to the table under the names the page calls. Those with arguments read them
// all first and test a.ok() once, before any value is used. Getters answer from the cached record;
// setters change it inside a callback given to update_config, reject with its error text, and
// answer null on success. A new per-game command should pass the optional gameId through
// canonical_application_id_for as the others do, so that getter and setter meet at the same entry.
void register_config_commands(CommandTable& table) {
    table.add("get_install_dir_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        const Config c = config::get_config_cached();
        return Json(c.install_dir_for_application(game::canonical_application_id_for(game_id)));
    });

    table.add("save_install_dir_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto dir = a.text("dir");
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        log::debug(ConfigTarget, "Saving install dir: {}", dir);
        // Looked up outside the callback and used there for the log line alone; without a path the
        // change is still made, just not announced.
        const auto file = config::config_file_path();
        // This setter and the minimise-to-tray one name ChangeBase::File; the remaining setters
        // take update_config's default. The callback captures locals by reference, so it must not
        // outlive this call.
        if (auto saved = config::update_config(
                [&](Config& c) {
                    c.set_install_dir_for_application(game::canonical_application_id_for(game_id), dir);
                    if (file)
                        log::info(ConfigTarget, "Saving config file to {}", config::quote_path(*file));
                },
                config::ChangeBase::File);
            !saved)
            return reject(saved.error());
        return Json(nullptr);
    });

    table.add("check_install_dir_permissions", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        // The work is in the helper above, which shares the command's name; the handler just
        // unpacks the optional game id.
        return check_install_dir_permissions(game_id);
    });

    table.add("get_server_type_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        // A local record keeps the lookup on one snapshot of the configuration.
        const Config c = config::get_config_cached();
        const std::string value = c.server_type_for_application(game::canonical_application_id_for(game_id));
        log::info(AppTarget, "Current server type: {}", value);
        return Json(value);
    });

    table.add("set_server_type_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto value = a.text("serverType");
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        log::info(AppTarget, "Setting server type to: {}", value);
        // The value is stored as the page sent it; this handler does not compare it with a list of
        // known server types.
        if (auto saved = config::update_config([&](Config& c) {
                c.set_server_type_for_application(game::canonical_application_id_for(game_id), value);
            });
            !saved)
            return reject(saved.error());
        // Reached after the error return above, so this line in the log means that update_config
        // reported no error.
        log::info(AppTarget, "Server type saved successfully");
        return Json(nullptr);
    });

    table.add("get_launch_args_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        const Config c = config::get_config_cached();
        return Json(c.launch_args_for_application(game::canonical_application_id_for(game_id)));
    });

    table.add("set_launch_args_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto value = a.text("args");
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        // The arguments are kept as one string, not split here, and the getter hands back what the
        // record holds for the same id.
        if (auto saved = config::update_config([&](Config& c) {
                c.set_launch_args_for_application(game::canonical_application_id_for(game_id), value);
            });
            !saved)
            return reject(saved.error());
        return Json(nullptr);
    });

    table.add("get_launch_prefix_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        const Config c = config::get_config_cached();
        return Json(c.launch_prefix_for_application(game::canonical_application_id_for(game_id)));
    });

    table.add("set_launch_prefix_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto value = a.text("prefix");
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        // Stored per game under the canonical id, separately from the launch arguments, so
        // changing one leaves the other alone.
        if (auto saved = config::update_config([&](Config& c) {
                c.set_launch_prefix_for_application(game::canonical_application_id_for(game_id), value);
            });
            !saved)
            return reject(saved.error());
        return Json(nullptr);
    });

    table.add("get_launch_as_admin_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        const Config c = config::get_config_cached();
        // Uses find because the record is const and operator[] would need to insert. A game with
        // no entry gives false, and so does an entry that holds false.
        auto it = c.launch_as_admin.find(game::canonical_application_id_for(game_id));
        return Json(it != c.launch_as_admin.end() && it->second);
    });

    table.add("set_launch_as_admin_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        const bool enabled = a.boolean("enabled");
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        if (auto saved = config::update_config([&](Config& c) {
                // The id is worked out once for both branches. Turning the option off for a game
                // that has no entry erases nothing and still succeeds.
                const std::string app_id = game::canonical_application_id_for(game_id);
                // Only true is stored: an absent entry means false.
                if (enabled)
                    c.launch_as_admin[app_id] = true;
                else
                    c.launch_as_admin.erase(app_id);
            });
            !saved)
            return reject(saved.error());
        return Json(nullptr);
    });

    // Takes no arguments, so there is nothing to validate; the language belongs to the whole
    // launcher and not to one game.
    table.add("get_language_command", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        return Json(config::get_config_cached().language);
    });

    table.add("get_minimize_to_tray_command", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        return Json(config::get_config_cached().minimize_to_tray);
    });

    // One setting for the whole launcher, so no gameId is read. The flag is checked before the
    // update, which keeps a malformed call from changing the record.
    table.add("set_minimize_to_tray_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        const bool enabled = a.boolean("enabled");
        if (!a.ok())
            return a.fail();
        if (auto saved =
                config::update_config([&](Config& c) { c.minimize_to_tray = enabled; }, config::ChangeBase::File);
            !saved)
            return reject(saved.error());
        return Json(nullptr);
    });

    table.add("get_config_cached_command", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        // The nine keys in the record's declared order; the bridge sends replies as JSON text, so
        // the page sees them in this order.
        return Json(config::to_json(config::get_config_cached()));
    });
}

}  // namespace qm::app
