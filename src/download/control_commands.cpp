// The commands that steer a running download (pause, resume, cancel), read its control state,
// and the install command's entry.
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "download/install.hpp"
#include "download/state.hpp"
#include "download_framework/engine.hpp"
#include "game/ids.hpp"
#include "logger/journal.hpp"

namespace qm::download {

namespace df = download_framework;

std::expected<void, std::string> steer_download(const std::optional<std::string>& game_id_arg,
                                                DownloadControl control) {
    const std::string game_id = game::canonical_frontend_game_id_for(game_id_arg);
    df::DownloadControlState value = df::DownloadControlState::Running;
    const char* first_entry = "download_resumed";
    const char* verb = "resume";
    switch (control) {
        case DownloadControl::Pause:
            value = df::DownloadControlState::Paused;
            first_entry = "download_paused";
            verb = "pause";
            break;
        case DownloadControl::Resume:
            break;
        case DownloadControl::Cancel:
            value = df::DownloadControlState::Cancelled;
            first_entry = "download_canceled";
            verb = "cancel";
            break;
    }
    // A run is steered from the install command's mark on: before the download stage its control
    // alone, after it through the manager, which shares that control. The map's lock stays held
    // while the manager's is taken and the journal written.
    const bool found = with_run_control(game_id, [&](RunControl& run, df::SharedDownloadManager* shared) {
        std::unique_lock<std::mutex> lock;
        if (shared) {
            lock = std::unique_lock{shared->mutex};
            shared->manager.send_control(value);
        } else {
            run.set(value);
        }
        const nlohmann::json payload{{"gameId", game_id}};
        logger::log_event(first_entry, payload);
        if (control != DownloadControl::Resume)
            logger::log_event("download_stopped", payload);
    });
    if (!found)
        return std::unexpected("No active download to " + std::string{verb} + " for " + game_id);
    return {};
}

std::expected<std::string, std::string> get_download_state(const std::optional<std::string>& game_id_arg) {
    const std::string game_id = game::canonical_frontend_game_id_for(game_id_arg);
    std::string state;
    const bool found = with_run_control(game_id, [&](RunControl& run, df::SharedDownloadManager* shared) {
        std::unique_lock<std::mutex> lock;
        if (shared)
            lock = std::unique_lock{shared->mutex};
        state = df::control_state_name(run.get());
    });
    if (!found)
        return std::unexpected("No active download for " + game_id);
    return state;
}

void register_install_commands(app::CommandTable& table) {
    using app::Args;
    using app::CommandResult;
    using app::Json;
    using app::Road;
    // Blocks its pool thread for the whole download, also while paused; the pool grows, so the
    // control commands below never wait behind it.
    table.add("download_logic", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        auto overwrite = a.opt_text("overwrite");
        if (!a.ok())
            return a.fail();
        if (auto done = download_logic(game_id, overwrite); !done)
            return std::unexpected(Json(done.error().to_json()));
        return Json(nullptr);
    });
    const std::pair<const char*, DownloadControl> steering[] = {{"pause_download", DownloadControl::Pause},
                                                                {"resume_download", DownloadControl::Resume},
                                                                {"cancel_download", DownloadControl::Cancel}};
    for (const auto& [name, control] : steering) {
        table.add(name, Road::Async, [control = control](Args& a, const shell::AppHandle&) -> CommandResult {
            auto game_id = a.opt_text("gameId");
            if (!a.ok())
                return a.fail();
            if (auto done = steer_download(game_id, control); !done)
                return app::reject(done.error());
            return Json(nullptr);
        });
    }
    table.add("get_download_state", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        auto state = get_download_state(game_id);
        if (!state)
            return app::reject(state.error());
        return Json(*state);
    });
}

}  // namespace qm::download
