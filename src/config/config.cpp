#include "config/config.hpp"

#include <cctype>
#include <shared_mutex>

namespace qm::config {
namespace {

bool has_non_space(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isspace(c))
            return true;
    return false;
}

// Until the file store lands the cache lives in memory only.
std::shared_mutex g_cache_mutex;
Config g_cache;

}  // namespace

std::string Config::install_dir_for_application(const std::string& app_id) const {
    auto it = install_dirs.find(app_id);
    return it != install_dirs.end() && has_non_space(it->second) ? it->second : std::string{};
}

void Config::set_install_dir_for_application(const std::string& app_id, std::string dir) {
    if (app_id == "zerithmain")
        install_dir = dir;
    install_dirs[app_id] = std::move(dir);
}

std::string Config::server_type_for_application(const std::string& app_id) const {
    if (auto it = server_types.find(app_id); it != server_types.end() && !it->second.empty())
        return it->second;
    if (!server_type.empty())
        return server_type;
    return "main";
}

void Config::set_server_type_for_application(const std::string& app_id, std::string value) {
    if (app_id == "zerithmain")
        server_type = value;
    server_types[app_id] = std::move(value);
}

std::string Config::launch_args_for_application(const std::string& app_id) const {
    auto it = launch_args.find(app_id);
    return it == launch_args.end() ? std::string{} : it->second;
}

void Config::set_launch_args_for_application(const std::string& app_id, std::string value) {
    if (has_non_space(value))
        launch_args[app_id] = std::move(value);
    else
        launch_args.erase(app_id);
}

std::string Config::launch_prefix_for_application(const std::string& app_id) const {
    auto it = launch_prefixes.find(app_id);
    return it == launch_prefixes.end() ? std::string{} : it->second;
}

void Config::set_launch_prefix_for_application(const std::string& app_id, std::string value) {
    if (has_non_space(value))
        launch_prefixes[app_id] = std::move(value);
    else
        launch_prefixes.erase(app_id);
}

Config get_config_cached() {
    std::shared_lock lock{g_cache_mutex};
    return g_cache;
}

void save_config(const Config& config) {
    std::unique_lock lock{g_cache_mutex};
    g_cache = config;
}

Config get_config() {
    return get_config_cached();
}

bool minimize_to_tray_enabled_blocking() {
    std::shared_lock lock{g_cache_mutex};
    return g_cache.minimize_to_tray;
}

std::mutex& config_update_lock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

}  // namespace qm::config
