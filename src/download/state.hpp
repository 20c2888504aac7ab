#pragma once
// The in-memory installation state, per canonical game id ("zerith", "zerith_classic", "wow"):
// whether a download runs, which stage it has reached, and the running download's manager.
// Nothing of it is stored on disk. Every stage change goes, in this order, to the stage map, to the
// event journal ("download_stage") and to the page ("set_installation_state_value").
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::download_framework {
// The download engine's manager behind its own lock (download_framework/engine.hpp).
struct SharedDownloadManager;
}  // namespace qm::download_framework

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

// Counts how often a game has been marked as downloading (by the busy guard or by setting its flag
// true); a run reads it at its end so that its delayed reset can tell whether a newer run began.
std::uint64_t mark_generation(const std::string& game_id);
// reset_installation_state, unless the game has been marked again since `generation` was read.
// Answers whether it reset. A mark cannot slip in between the test and the reset.
bool reset_installation_state_if_unmarked_since(const std::string& game_id, std::uint64_t generation);

// The running downloads' managers, by game id. Lock order: this map's lock before a manager's.
using DownloadManagerHandle = std::shared_ptr<download_framework::SharedDownloadManager>;
// Inserts (replacing and releasing an earlier entry).
void register_download_manager(const std::string& game_id, DownloadManagerHandle manager);
void remove_download_manager(const std::string& game_id);
DownloadManagerHandle find_download_manager(const std::string& game_id);
// Runs `fn` with the game's manager while the map's lock is held (the control commands: the map's
// lock, then the manager's). Answers false, without calling `fn`, when the game has none.
bool with_download_manager(const std::string& game_id,
                           const std::function<void(download_framework::SharedDownloadManager&)>& fn);

// Test support: forget every entry of the three maps.
void reset_installation_maps_for_tests();

// get_installation_state_command, set_installation_state_command, get_installation_state_value_command,
// set_installation_state_value_command, get_active_download_game_id.
void register_installation_state_commands(app::CommandTable& table);

}  // namespace qm::download
