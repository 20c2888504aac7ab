// The page's two presence commands. Both run synchronously on the main thread and answer when the exchange with the
// sidecar or Discord is over (every wait in it is bounded).
#include "app/commands.hpp"
#include "discord_presence/presence_client.hpp"

namespace qm::app {

void register_presence_commands(CommandTable& table) {
    table.add("set_discord_presence", Road::Sync, [](Args& args, const shell::AppHandle&) -> CommandResult {
        auto details = args.opt_text("details");
        auto state = args.opt_text("state");
        if (!args.ok())
            return args.fail();
        if (auto result = presence::presence_service().set_presence(std::move(details), std::move(state)); !result)
            return reject(result.error());
        return Json(nullptr);
    });
    table.add("clear_discord_presence", Road::Sync, [](Args&, const shell::AppHandle&) -> CommandResult {
        if (auto result = presence::presence_service().clear_presence(); !result)
            return reject(result.error());
        return Json(nullptr);
    });
}

}  // namespace qm::app
