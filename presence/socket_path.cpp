/*
 * Works out where Discord's socket should be from the environment. The folder is looked up anew on
 * each call and the fixed socket name is joined to it; whether the socket exists is not checked.
 */
#include "presence/socket_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qm::discord {
namespace {

char const* non_empty_env(char const* name) {
    char const* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

std::string discord_socket_folder() {
    if (char const* dir = non_empty_env("XDG_RUNTIME_DIR")) {
        return dir;
    }
    if (char const* dir = non_empty_env("TMPDIR")) {
        return dir;
    }
    // temp_directory_path consults TMPDIR itself (already ruled out above) and falls back to /tmp.
    std::error_code ec;
    std::filesystem::path const tmp = std::filesystem::temp_directory_path(ec);
    // The error_code overload reports a failure here instead of throwing, so a folder is still
    // returned.
    if (ec || tmp.empty()) {
        return "/tmp";
    }
    return tmp.string();
}

std::string discord_socket_path() {
    return (std::filesystem::path{discord_socket_folder()} / DiscordSocketName).string();
}

}  // namespace qm::discord
