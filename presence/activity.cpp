/*
 * Builds the presence values and turns them into the JSON object meant for Discord. The three
 * makers differ in state and details but share the same launcher artwork, and activity_to_json
 * writes a text key just for a value that is set.
 */
#include "presence/activity.hpp"

#include <utility>

namespace qm::discord {
namespace {

ActivityAssets launcher_assets() {
    return ActivityAssets{"logo", "Quillmar Gaming Network"};
}

}  // namespace

Activity initial_activity() {
    return Activity{"Idle", "Quillmar Zerith Classic", launcher_assets()};
}

Activity idle_activity() {
    return Activity{"Idle", std::nullopt, launcher_assets()};
}

Activity activity_for_set(std::optional<std::string> details, std::optional<std::string> state) {
    // Activity declares state before details, the reverse of this parameter list, so the order of
    // the two moves matters.
    return Activity{std::move(state), std::move(details), launcher_assets()};
}

nlohmann::ordered_json activity_to_json(Activity const& activity) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (activity.state) {
        out["state"] = *activity.state;
    }
    if (activity.details) {
        out["details"] = *activity.details;
    }
    if (activity.assets) {
        nlohmann::ordered_json assets = nlohmann::ordered_json::object();
        if (activity.assets->large_image) {
            assets["large_image"] = *activity.assets->large_image;
        }
        if (activity.assets->large_text) {
            assets["large_text"] = *activity.assets->large_text;
        }
        out["assets"] = std::move(assets);
    }
    return out;
}

}  // namespace qm::discord
