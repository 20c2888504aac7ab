#pragma once

#include <string>

namespace qm::discord {

inline constexpr char const* DiscordSocketName = "discord-ipc-0";

// The folder holding Discord's socket: XDG_RUNTIME_DIR, else TMPDIR, else the system's temporary folder.
// A variable that is set but empty counts as unset (an empty folder would mean the working directory).
std::string discord_socket_folder();

// discord_socket_folder() joined with "discord-ipc-0".
std::string discord_socket_path();

}  // namespace qm::discord
