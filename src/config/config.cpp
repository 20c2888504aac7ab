#include "config/config.hpp"

#include <atomic>
#include <shared_mutex>

#include "config/config_file.hpp"
#include "config/log_target.hpp"
#include "game/white_space.hpp"
#include "logger/log.hpp"
#include "util/os_error.hpp"

namespace qm::config {
namespace {

// The process-wide cached configuration. The record is never changed in place: readers copy it,
// save_config replaces it.
struct Cache {
    std::mutex fill_mutex;  // the first user loads the file while later arrivals wait
    std::atomic<bool> filled{false};
    std::shared_mutex lock;
    Config value;
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: tasks may still read it during exit
    return *c;
}

void ensure_filled() {
    Cache& c = cache();
    if (c.filled.load(std::memory_order_acquire))
        return;
    std::lock_guard fill{c.fill_mutex};
    if (c.filled.load(std::memory_order_relaxed))
        return;
    if (const auto file = config_file_path())
        remove_abandoned_temporaries(*file);
    Config loaded = load_or_create_config();
    {
        std::unique_lock write{c.lock};
        c.value = std::move(loaded);
    }
    c.filled.store(true, std::memory_order_release);
}

}  // namespace

std::string Config::install_dir_for_application(const std::string& app_id) const {
    auto it = install_dirs.find(app_id);
    return it != install_dirs.end() && !game::is_blank(it->second) ? it->second : std::string{};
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
    // A blank top-level server type fails validation at the next start, which would throw away
    // every setting; the main edition's entry still takes the value, the top level keeps its own.
    if (app_id == "zerithmain" && !game::is_blank(value))
        server_type = value;
    server_types[app_id] = std::move(value);
}

std::string Config::launch_args_for_application(const std::string& app_id) const {
    auto it = launch_args.find(app_id);
    return it == launch_args.end() ? std::string{} : it->second;
}

void Config::set_launch_args_for_application(const std::string& app_id, std::string value) {
    if (!game::is_blank(value))
        launch_args[app_id] = std::move(value);
    else
        launch_args.erase(app_id);
}

std::string Config::launch_prefix_for_application(const std::string& app_id) const {
    auto it = launch_prefixes.find(app_id);
    return it == launch_prefixes.end() ? std::string{} : it->second;
}

void Config::set_launch_prefix_for_application(const std::string& app_id, std::string value) {
    if (!game::is_blank(value))
        launch_prefixes[app_id] = std::move(value);
    else
        launch_prefixes.erase(app_id);
}

Config get_config_cached() {
    log::info(Target, "Retrieving cached config");
    ensure_filled();
    Config copy;
    {
        std::shared_lock read{cache().lock};
        copy = cache().value;
    }
    log::info(Target, "Current config: {}", to_log_text(copy));
    return copy;
}

std::expected<void, std::string> save_config(const Config& config) {
    if (auto fits = config_file_text(config); !fits) {
        log::error(Target, "{}", fits.error());
        return std::unexpected(fits.error());
    }
    bool written = false;
    if (const auto file = config_file_path()) {
        const auto dir = file->parent_path();
        if (auto ec = create_dir_all(dir))
            log::error(Target, "Failed to create config directory {}: {}", quote_path(dir), os_error_text(ec));
        log::info(Target, "Saving config file to {}", quote_path(*file));
        log::info(Target, "Config content: {}", to_log_text(config));
        written = write_config_file(*file, config);
    } else {
        log::error(Target, "No configuration folder (no user configuration folder or product name); not saved");
    }
    ensure_filled();
    std::unique_lock write{cache().lock};
    cache().value = config;
    if (written)
        log::info(Target, "Config saved successfully");
    return {};
}

Config get_config() {
    return load_or_create_config();
}

bool minimize_to_tray_enabled_blocking() {
    ensure_filled();
    std::shared_lock read{cache().lock};
    return cache().value.minimize_to_tray;
}

std::mutex& config_update_lock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

void reset_config_cache_for_tests() {
    Cache& c = cache();
    std::lock_guard fill{c.fill_mutex};
    std::unique_lock write{c.lock};
    c.value = Config{};
    c.filled.store(false, std::memory_order_release);
}

}  // namespace qm::config
