#pragma once
// Operations of the shell itself that the page calls through the command bridge
// ("shell:app.version", "shell:event.emit", ...), each checked against the page's grants.
#include <functional>
#include <string_view>

#include "app/commands.hpp"

namespace qm::app {

inline constexpr std::string_view ShellOperationPrefix = "shell:";

bool is_shell_operation(std::string_view name);

// Runs a shell operation for the page of `window_label`; answers exactly once.
void dispatch_shell_operation(const shell::AppHandle& app, std::string_view window_label, std::string_view name,
                              const Json& args, const Responder& respond);

// Whether the desktop opener may be given this address.
bool opener_allows(std::string_view pattern, std::string_view url);

// The self-update check the page asks for; installed by the updater module.
using UpdateCheckOperation = std::function<CommandResult(const shell::AppHandle&)>;
void set_update_check_operation(UpdateCheckOperation op);

}  // namespace qm::app
