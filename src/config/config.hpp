#pragma once
// The player's launcher configuration ("config.toml") and its process-wide cache.
#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace qm::config {

struct Config {
    std::string install_dir;
    std::map<std::string, std::string> install_dirs;
    std::string language = "enu";
    std::string server_type = "main";
    std::map<std::string, std::string> server_types;
    std::map<std::string, std::string> launch_args;
    std::map<std::string, std::string> launch_prefixes;
    std::map<std::string, bool> launch_as_admin;
    bool minimize_to_tray = true;

    // Per-application accessors; `app_id` is already canonical.
    std::string install_dir_for_application(const std::string& app_id) const;
    void set_install_dir_for_application(const std::string& app_id, std::string dir);
    std::string server_type_for_application(const std::string& app_id) const;
    void set_server_type_for_application(const std::string& app_id, std::string value);
    std::string launch_args_for_application(const std::string& app_id) const;
    void set_launch_args_for_application(const std::string& app_id, std::string value);
    std::string launch_prefix_for_application(const std::string& app_id) const;
    void set_launch_prefix_for_application(const std::string& app_id, std::string value);

    bool operator==(const Config&) const = default;
};

// A copy of the cached configuration (filled from the file at first use). Never fails.
Config get_config_cached();
// Writes "config.toml", then replaces the cache (even when writing failed: the failure is logged).
// A record whose file the next start would refuse as too large (ConfigFileMaxBytes) is not saved:
// the file and the cache stay as they were, and the answer is the refusal text.
std::expected<void, std::string> save_config(const Config& config);
// Reads the file (creating or rebuilding it), without touching the cache.
Config get_config();
// The cached flag, for the GUI thread's close request; copies nothing else.
bool minimize_to_tray_enabled_blocking();

// Held by every change of the configuration from before taking its copy until save_config has
// returned, so that changes running at the same time do not undo each other. Always taken before
// the cache's own lock; the store itself never takes it.
std::mutex& config_update_lock();

// Test support: empty the cache so that the next use loads the file again.
void reset_config_cache_for_tests();

}  // namespace qm::config
