#pragma once
// The community tools that ship in a game folder's "!tools" and the two fixes of the client's "system.cfg".
#include <expected>
#include <string>

namespace qm::game_launcher {

using ToolResult = std::expected<void, std::string>;

ToolResult start_tool_dpsmeter(const std::string& install_dir);
ToolResult start_tool_ultratesk(const std::string& install_dir);
// Started with administrator rights through PowerShell; waits until PowerShell has ended.
ToolResult start_tool_vorpenconsole(const std::string& install_dir);

// Puts "!fixes/system.cfg" in place of the client's "system.cfg".
ToolResult fix_flicker(const std::string& install_dir);
// Removes the client's "system.cfg" so its renderer settings return to their defaults.
ToolResult fix_default_renderer(const std::string& install_dir);

// The PowerShell command that starts `tool_path` elevated in `working_dir`.
std::string elevated_start_command(const std::string& tool_path, const std::string& working_dir);

}  // namespace qm::game_launcher
