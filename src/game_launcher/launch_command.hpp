#pragma once
// The page's Launch button: gathers the launch settings, journals the request and its outcome, runs the launcher.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "game_launcher/game_launcher.hpp"

namespace qm::game_launcher {

// The settings of `game_id`'s application from the cached configuration.
LaunchContext launch_context_for(const std::optional<std::string>& game_id);

// The journal payload of a launch (a sorted map: its eight keys go out in ascending order).
nlohmann::json launch_record(const LaunchContext& context, const std::optional<std::string>& game_id);

// Records "game_launch_requested", launches, then records "game_launch_started" or "game_launch_failed".
LaunchResult launch_game(const std::optional<std::string>& game_id, const LaunchEnvironment& environment);

}  // namespace qm::game_launcher
