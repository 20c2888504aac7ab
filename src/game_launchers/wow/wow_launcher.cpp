/*
 * Describes the client's start as a fixed plan and hands it to the shared run_launch together with
 * the caller's context and environment. The plan depends on no setting.
 */
#include "game_launchers/wow/wow_launcher.hpp"

namespace qm::game_launchers {

bool WowLauncher::supports(const std::string& application_id) const {
    return application_id == "wow";
}

game_launcher::LaunchPlan WowLauncher::plan() {
    game_launcher::LaunchPlan plan;
    plan.log_target = "app_lib::game_launchers::wow";
    // The program is written relative to the install folder; the next field names the same file
    // without the leading "./".
    plan.program = "./Wow.exe";
    plan.program_below_install_dir = "Wow.exe";
    plan.direct_label = "wow/unix";
    plan.direct_log_text = "Wow.exe";
    plan.shell_label = "wow/unix with prefix";
    plan.process_name = "Wow.exe";
    plan.fallback_process_name = "WowClassic.exe";
    return plan;
}

game_launcher::LaunchResult WowLauncher::launch(const game_launcher::LaunchContext& context,
                                                const game_launcher::LaunchEnvironment& environment) const {
    return game_launcher::run_launch(context, plan(), environment);
}

}  // namespace qm::game_launchers
