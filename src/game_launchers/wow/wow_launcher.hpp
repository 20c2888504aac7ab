#pragma once
// Starts the World of Warcraft client ("wow"): no preparation, no game options.
#include "game_launcher/game_launcher.hpp"

namespace qm::game_launchers {

class WowLauncher final : public game_launcher::GameLauncher {
public:
    bool supports(const std::string& application_id) const override;
    game_launcher::LaunchResult launch(const game_launcher::LaunchContext& context,
                                       const game_launcher::LaunchEnvironment& environment) const override;

    static game_launcher::LaunchPlan plan();
};

}  // namespace qm::game_launchers
