#pragma once
// Starts both Zerith editions: the main edition ("zerithmain"), whose language folders are swapped before every
// start, and the classic edition ("zerith_classic").
#include "game_launcher/game_launcher.hpp"

namespace qm::game_launchers {

inline constexpr const char* ZerithLoginPort = "2106";

class ZerithLauncher final : public game_launcher::GameLauncher {
public:
    bool supports(const std::string& application_id) const override;
    game_launcher::LaunchResult launch(const game_launcher::LaunchContext& context,
                                       const game_launcher::LaunchEnvironment& environment) const override;

    // The edition's plan for these settings (without running anything).
    static game_launcher::LaunchPlan plan_for(const game_launcher::LaunchContext& context,
                                              const std::string& server_address);
};

// Makes "L10N" hold the language that `language` asks for before the main edition starts: the Russian files for
// exactly "rus", else the English ones when the install folder has them. Answers the lock of the language folders,
// which the launch keeps until the game has started (none when there was no folder work).
std::expected<game_launcher::PreparationHold, std::string> swap_language_for_launch(const std::string& install_dir,
                                                                                    const std::string& language);

}  // namespace qm::game_launchers
