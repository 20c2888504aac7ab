#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qm::discord {

struct ActivityAssets {
    std::optional<std::string> large_image;
    std::optional<std::string> large_text;

    bool operator==(ActivityAssets const&) const = default;
};

// What Discord shows for the player. Fields that are not set are left out of the JSON, never sent as null.
struct Activity {
    std::optional<std::string> state;
    std::optional<std::string> details;
    std::optional<ActivityAssets> assets;

    bool operator==(Activity const&) const = default;
};

// Sent when a client starts (sidecar "init", the launcher's own client at start and on restart).
Activity initial_activity();
// Sent by the periodic health check.
Activity idle_activity();
// Sent for an explicit presence change; a value that is not given is left out.
Activity activity_for_set(std::optional<std::string> details, std::optional<std::string> state);

// Wire form, keys in the order Discord's clients send them: state, details, assets{large_image, large_text}.
nlohmann::ordered_json activity_to_json(Activity const& activity);

}  // namespace qm::discord
