#pragma once
// Whether a newer game version is available: the version in the game folder's installation
// record against the latest version the launcher API reports.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"

namespace qm::download {

struct GameUpdateStatus {
    std::optional<std::string> current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;

    // {"currentVersion":…,"latestVersion":…,"updateAvailable":…} in this order; absent versions as null.
    nlohmann::ordered_json to_json() const;
};

// Reads the record first (any failure: no current version), then asks the API; fails with the
// API error's display text.
std::expected<GameUpdateStatus, std::string> check_game_update(const std::optional<std::string>& game_id,
                                                               const api::ApiTiming& timing = {});

}  // namespace qm::download
