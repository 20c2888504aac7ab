/*
 * Works out the user's data, configuration and log folders from the environment, and the program's
 * own path from /proc. Nothing is created or checked on disk; an empty optional means that no base
 * folder could be found.
 */
#include "app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::app {
namespace {

// An empty HOME counts as unset and leads to the user database.
std::optional<std::filesystem::path> home() {
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path{h};
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return std::filesystem::path{pw->pw_dir};
    return std::nullopt;
}

// A relative value is ignored: XDG_DATA_HOME=data with HOME=/home/u gives /home/u/.local/share.
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/')
        return std::filesystem::path{v};
    if (auto h = home())
        return *h / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> config_home() {
    return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> log_dir_for(std::string_view identifier) {
    auto d = data_home();
    if (!d)
        return std::nullopt;
    return *d / identifier / "logs";
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return p;
}

}  // namespace qm::app
