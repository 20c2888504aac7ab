#pragma once
// The player's launcher configuration ("config.toml") and its process-wide cache.
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "util/folder_lock.hpp"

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

// Every launcher of the player may change "config.toml" while this one runs (a second start, another
// window): what this process caches follows the file, and a change is applied to the file as it
// stands, under a lock that every launcher takes, so that no launcher undoes another's change.

// A copy of the cached configuration (filled from the file at first use, read again when the file
// is no longer the one it was read from or written to). Never fails.
Config get_config_cached();

// The cached configuration for the window's thread, which must never wait for another launcher: where
// get_config_cached() would wait for the lock of a file that is missing or broken here, this answers the record cached
// before, or the defaults when nothing is cached yet, and says so.
struct ConfigWithoutWaiting {
    Config record;
    bool held_elsewhere = false;  // another launcher held the file: `record` is the cached one or the defaults
};
ConfigWithoutWaiting get_config_cached_without_waiting();

// How a change finds the record it applies to; either way the file as it stands.
enum class ChangeBase {
    Cached,  // the cached record while the file is still the one it came from, else the file
    File,    // the file, read again as get_config() reads it
};

// Applies `change` to the configuration and saves it, as one step under this process's update lock
// and the lock of the file: reads the record (ChangeBase), changes it, writes "config.toml" through
// a new file renamed into place, then makes the changed record the cached one (even when writing
// failed: the failure is logged, and the change holds for this run). A record whose file the next
// start would refuse as too large (ConfigFileMaxBytes) is not saved, nor is a change while another
// launcher keeps the file's lock past its wait: the file stays as it was, and the answer is the
// refusal text.
std::expected<void, std::string> update_config(const std::function<void(Config&)>& change,
                                               ChangeBase base = ChangeBase::Cached);

// Saves a record copied from the cache and changed, with update_config(): what differs from the
// cached record (a field, or an entry of a map) is applied to the file as it stands, so that what
// another launcher saved meanwhile stays. While config_update_lock() is held the cache does not
// move, so a copy taken under it is compared with the record it came from.
std::expected<void, std::string> save_config(const Config& config);

// Reads the file (creating or rebuilding it), without touching the cache.
Config get_config();

// The cached flag, for the GUI thread's close request; copies nothing else. It never waits for
// another launcher: while one holds the file's lock over a file it is making or rebuilding, the
// cached flag answers.
bool minimize_to_tray_enabled_blocking();

// Held by every change of the configuration in this process from before it takes its copy until
// the save has returned, so that changes running at the same time do not undo each other; its
// holder may take it again. Always taken before the file's lock and the cache's own lock; the store
// takes it only in update_config() and save_config().
class ConfigUpdateLock {
public:
    void lock();
    void unlock();
    // Whether a change of this process is under way: the cache does not follow the file meanwhile.
    bool held() const { return holds_.load(std::memory_order_acquire) > 0; }

private:
    std::recursive_mutex mutex_;
    std::atomic<int> holds_{0};
};
ConfigUpdateLock& config_update_lock();

// How long a change waits for another launcher's lock of the file before it is refused.
FolderLockTiming config_lock_timing();
void set_config_lock_timing(const FolderLockTiming& timing);

// Test support: empty the cache so that the next use loads the file again.
void reset_config_cache_for_tests();

}  // namespace qm::config
