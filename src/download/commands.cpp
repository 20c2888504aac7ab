// The install pipeline's commands: the installation state, the install command and the control of a
// running download, and the game update check.
#include "app/commands.hpp"
#include "download/install.hpp"
#include "download/state.hpp"
#include "download/update_check.hpp"

namespace qm::app {

void register_download_commands(CommandTable& table) {
    download::register_installation_state_commands(table);
    download::register_install_commands(table);
    table.add("check_game_update_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        auto status = download::check_game_update(game_id);
        if (!status)
            return reject(status.error());
        return status->to_json();
    });
}

}  // namespace qm::app
