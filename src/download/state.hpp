#pragma once
// The in-memory installation state, per canonical game id ("zerith", "zerith_classic", "wow"):
// whether a download runs, which stage it has reached, and the running download's control and manager.
// Nothing of it is stored on disk. Every stage change goes, in this order, to the stage map, to the
// event journal ("download_stage") and to the page ("set_installation_state_value").
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "download_framework/records.hpp"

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

// The running downloads, by game id: each run's control (pause, resume, cancel) from the install
// command's mark until the run ends, and its manager from the download stage on, which shares that
// control. Lock order: this map's lock before a manager's.
using RunControl = download_framework::ControlWatch;
using DownloadManagerHandle = std::shared_ptr<download_framework::SharedDownloadManager>;
// Enters the game's run with a new control (Running) and answers it; an earlier entry is replaced.
RunControl open_run_control(const std::string& game_id);
// Forgets the game's run when `control` is still its control (a newer run's entry stays).
void close_run_control(const std::string& game_id, const RunControl& control);
// Gives the game's run its manager (an entry without a run takes the manager's control).
void register_download_manager(const std::string& game_id, DownloadManagerHandle manager);
// Forgets the game's run, its control and its manager.
void remove_download_manager(const std::string& game_id);
DownloadManagerHandle find_download_manager(const std::string& game_id);
// Runs `fn` with the game's run control and its manager (null before the download stage) while the
// map's lock is held (the control commands: the map's lock, then the manager's). Answers false,
// without calling `fn`, when the game has no run.
bool with_run_control(const std::string& game_id,
                      const std::function<void(RunControl&, download_framework::SharedDownloadManager*)>& fn);

// Opens the game's run control for as long as it lives, then closes it.
class RunControlScope {
public:
    explicit RunControlScope(std::string game_id)
        : game_id_(std::move(game_id)), control_(open_run_control(game_id_)) {}
    ~RunControlScope() { close_run_control(game_id_, control_); }
    RunControlScope(const RunControlScope&) = delete;
    RunControlScope& operator=(const RunControlScope&) = delete;
    const RunControl& control() const { return control_; }

private:
    std::string game_id_;
    RunControl control_;
};

// Test support: forget every entry of the three maps.
void reset_installation_maps_for_tests();

// get_installation_state_command, set_installation_state_command, get_installation_state_value_command,
// set_installation_state_value_command, get_active_download_game_id.
void register_installation_state_commands(app::CommandTable& table);

}  // namespace qm::download
