/*
 * Compares the version recorded in a game's installation folder with the latest one from the API.
 * The game id is made canonical first, because both the folder lookup and the API slug derive from
 * it. An unreadable record is no error, whereas a failed API request ends the check.
 */
#include "download/update_check.hpp"

#include "config/config.hpp"
#include "config/installation.hpp"
#include "game/ids.hpp"

namespace qm::download {

nlohmann::ordered_json GameUpdateStatus::to_json() const {
    nlohmann::ordered_json j;
    j["currentVersion"] = current_version ? nlohmann::ordered_json(*current_version) : nlohmann::ordered_json(nullptr);
    j["latestVersion"] = latest_version ? nlohmann::ordered_json(*latest_version) : nlohmann::ordered_json(nullptr);
    j["updateAvailable"] = update_available;
    return j;
}

std::expected<GameUpdateStatus, std::string> check_game_update(const std::optional<std::string>& game_id,
                                                               const api::ApiTiming& timing) {
    const config::Config config = config::get_config_cached();
    const std::string application_id = game::canonical_application_id_for(game_id);
    const std::string install_dir = config.install_dir_for_application(application_id);

    GameUpdateStatus status;
    // The record's application is not looked at: a record of another game still gives its version.
    if (auto record = config::Installation::read_from_file(install_dir))
        status.current_version = record->version;

    auto latest = api::get_version_for(api::normalize_game_slug(application_id), timing);
    if (!latest)
        return std::unexpected(latest.error().text());
    // Both versions must be present for an update to be reported. A recorded "1.2.0" against a
    // latest "1.1.9" counts as one, since they differ, while a folder without a record gives
    // false.
    status.latest_version = std::move(*latest);
    // Exact comparison: no trimming, no case folding, no ordering of version numbers.
    status.update_available =
        status.current_version && status.latest_version && *status.current_version != *status.latest_version;
    return status;
}

}  // namespace qm::download
