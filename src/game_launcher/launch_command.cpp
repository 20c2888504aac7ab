/*
 * Turns an optional game id into one launch and brackets it with journal entries. The settings are
 * read from the cached configuration once per launch, so the log line, the journal record and the
 * launcher all work from the same values. The launcher's result goes back to the caller unchanged.
 */
#include "game_launcher/launch_command.hpp"

#include "config/config.hpp"
#include "game/ids.hpp"
#include "logger/log.hpp"

namespace qm::game_launcher {

LaunchContext launch_context_for(const std::optional<std::string>& game_id) {
    const config::Config config = config::get_config_cached();
    LaunchContext context;
    // The canonical id, not the caller's `game_id`, is the key of each per-application lookup
    // below.
    context.application_id = game::canonical_application_id_for(game_id);
    const auto& id = context.application_id;
    context.install_dir = config.install_dir_for_application(id);
    context.language = config.language;
    context.server_type = config.server_type_for_application(id);
    context.launch_args = config.launch_args_for_application(id);
    context.launch_prefix = config.launch_prefix_for_application(id);
    // Looked up with find because the configuration is const; an application without an entry
    // starts without admin rights.
    const auto admin = config.launch_as_admin.find(id);
    context.launch_as_admin = admin != config.launch_as_admin.end() && admin->second;
    return context;
}

nlohmann::json launch_record(const LaunchContext& context, const std::optional<std::string>& game_id) {
    nlohmann::json record;
    record["applicationId"] = context.application_id;
    record["gameId"] = game_id ? nlohmann::json(*game_id) : nlohmann::json(nullptr);
    record["installDir"] = context.install_dir;
    record["language"] = context.language;
    record["launchArgs"] = context.launch_args;
    record["launchAsAdmin"] = context.launch_as_admin;
    record["launchPrefix"] = context.launch_prefix;
    record["serverType"] = context.server_type;
    return record;
}

LaunchResult launch_game(const std::optional<std::string>& game_id, const LaunchEnvironment& environment) {
    LaunchContext context = launch_context_for(game_id);
    log::info("app_lib", "Launching game with settings - Language: {}, Server: {}", context.language,
              context.server_type);
    // Built before the launch because `context` is moved into the builder below and must not be
    // read after that.
    const nlohmann::json record = launch_record(context, game_id);
    environment.journal("game_launch_requested", record);

    auto launched = launch(LaunchBuilder{std::move(context)}, environment);
    if (launched) {
        environment.journal("game_launch_started", record);
    } else {
        // The failure entry nests the same record under "context", next to the error text.
        nlohmann::json failure;
        failure["context"] = record;
        failure["error"] = launched.error();
        environment.journal("game_launch_failed", failure);
    }
    return launched;
}

}  // namespace qm::game_launcher
