// Every command of the launcher, gathered into one table. Each module registers its own.
#include "app/commands.hpp"

namespace qm::app {

// Each function is defined in its own module. A new module needs a declaration here and a call in
// command_table.
void register_shell_commands(CommandTable& table);
void register_presence_commands(CommandTable& table);
void register_config_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);
void register_diagnostics_commands(CommandTable& table);
void register_download_commands(CommandTable& table);
void register_logger_commands(CommandTable& table);
void register_community_commands(CommandTable& table);
void register_game_launcher_commands(CommandTable& table);

// Built on the first call, which the language makes safe from several threads. The table is never
// freed, so Command pointers held by spawned tasks stay valid.
const CommandTable& command_table() {
    static const CommandTable* table = [] {
        auto* t = new CommandTable();
        // Order matters only for duplicate names: add replaces, so the later module wins.
        register_shell_commands(*t);
        register_presence_commands(*t);
        register_config_commands(*t);
        register_updater_commands(*t);
        register_diagnostics_commands(*t);
        register_download_commands(*t);
        register_logger_commands(*t);
        register_community_commands(*t);
        register_game_launcher_commands(*t);
        return t;
    }();
    return *table;
}

}  // namespace qm::app
