// The install pipeline's commands: the installation state and the game update check.
#include "app/commands.hpp"
#include "download/state.hpp"

namespace qm::app {

void register_download_commands(CommandTable& table) {
    download::register_installation_state_commands(table);
}

}  // namespace qm::app
