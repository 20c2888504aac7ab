#pragma once
// The in-memory installation state, per canonical game id ("zerith", "zerith_classic", "wow"):
// whether a download runs, which stage it has reached, and the running download's manager.
// Nothing of it is stored on disk. Every stage change goes, in this order, to the stage map, to the
// event journal ("download_stage") and to the page ("set_installation_state_value").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm::download_framework {
// The download engine's manager behind its own lock (download_framework/engine.hpp).
struct SharedDownloadManager;
}

namespace qm::app {
class CommandTable;
}

namespace qm::download {

// The game ids passed here are already canonical.
void set_installation_state(const std::string& game_id, bool downloading);
void set_installation_state_value(const std::string& game_id, std::int8_t stage, const std::string& message);
// Stage 0 with an empty text, flag false, "installationFileInputState" with false.
void reset_installation_state(const std::string& game_id);

bool installation_state(const std::string& game_id);               // false when the game has no entry
std::int8_t installation_state_value(const std::string& game_id);  // 0 when the game has no entry
// A game whose flag is true, or nullopt.
std::optional<std::string> active_download_game_id();
// The install command's busy guard: when no game is marked, marks `game_id` under the same lock and
// answers true; answers false (and changes nothing) while any game is marked.
bool try_mark_downloading(const std::string& game_id);

// The running downloads' managers, by game id. Lock order: this map's lock before a manager's.
using DownloadManagerHandle = std::shared_ptr<download_framework::SharedDownloadManager>;
// Inserts (replacing and releasing an earlier entry).
void register_download_manager(const std::string& game_id, DownloadManagerHandle manager);
void remove_download_manager(const std::string& game_id);
DownloadManagerHandle find_download_manager(const std::string& game_id);

// Test support: forget every entry of the three maps.
void reset_installation_maps_for_tests();

// get_installation_state_command, set_installation_state_command, get_installation_state_value_command,
// set_installation_state_value_command, get_active_download_game_id.
void register_installation_state_commands(app::CommandTable& table);

}  // namespace qm::download
