#pragma once
// Operations of the shell itself that the page calls through the command bridge
// ("shell:app.version", "shell:event.listen", ...), each checked against the page's grants.
#include <functional>
#include <string_view>

#include "app/commands.hpp"

namespace qm::app {

inline constexpr std::string_view ShellOperationPrefix = "shell:";

bool is_shell_operation(std::string_view name);

// The refusal of an operation that the window's page has not been granted.
std::string operation_refused_text(std::string_view operation, std::string_view window_label);

// Runs a shell operation for the page of `window_label`; answers exactly once (at once, from a
// runtime task, or when a dialog closes).
void dispatch_shell_operation(const shell::AppHandle& app, std::string_view window_label, std::string_view name,
                              const Json& args, const Responder& respond);

// Whether the desktop opener may be given this address.
bool opener_allows(std::string_view pattern, std::string_view url);

// The page's self-update operations; installed by the updater module. Each runs on a runtime task.
using UpdaterOperation = std::function<CommandResult(const shell::AppHandle&)>;
struct UpdaterOperations {
    UpdaterOperation check;  // null, or a record describing the offered update
    UpdaterOperation download;
    UpdaterOperation install;
    UpdaterOperation download_and_install;
};
void set_updater_operations(UpdaterOperations operations);

}  // namespace qm::app
