#include "config/config.hpp"

#include <optional>
#include <shared_mutex>

#include "config/config_file.hpp"
#include "config/log_target.hpp"
#include "game/white_space.hpp"
#include "logger/log.hpp"
#include "util/os_error.hpp"

namespace qm::config {
namespace {

// Whether a reader that finds the file missing or broken may wait for another launcher holding the
// file's lock (which it holds only to read and write one small file).
enum class Wait {
    Allowed,  // a task of the runtime
    Never,    // the GUI thread: the window would stop answering
};

// The process-wide cached configuration. The record is never changed in place: readers copy it, a
// change or a read of a changed file replaces it.
struct Cache {
    std::mutex fill_mutex;  // the first user loads the file while later arrivals wait
    std::atomic<bool> filled{false};
    std::atomic<bool> cleaned{false};  // the temporaries of killed saves have been looked for
    std::shared_mutex lock;
    // Under `lock`:
    Config value;
    std::optional<FileStamp> stamp;  // of the file `value` was read from or written to; nullopt: there was none
    std::uint64_t generation = 0;    // counts the replacements of `value`
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: tasks may still read it during exit
    return *c;
}

std::mutex& timing_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

FolderLockTiming& current_lock_timing() {
    static FolderLockTiming timing;
    return timing;
}

// A record and the file it was read from.
struct Loaded {
    Config record;
    std::optional<FileStamp> stamp;
};

Config default_record() {
    Config c = build_default_config();
    normalize_install_dirs(c);
    return c;
}

// A sound file is read without the lock: every launcher puts a new file in place whole, so a reader
// meets the old file or the new one. The stamp is taken first: a file replaced meanwhile is read
// again by the next reader, never taken for the one read.
std::optional<Loaded> read_sound_file(const std::filesystem::path& file) {
    if (create_dir_all(file.parent_path()))
        return std::nullopt;
    auto stamp = file_stamp(file);
    if (!stamp)
        return std::nullopt;
    auto record = load_config_file(file);
    if (!record)
        return std::nullopt;
    normalize_install_dirs(*record);
    if (!validate_config(*record))
        return std::nullopt;
    log::info(Target, "Reading config file from {}", quote_path(file));
    return Loaded{std::move(*record), stamp};
}

// The load of get_config(). Making a missing file or rebuilding a broken one changes the file, so it
// is done under the file's lock, where the load looks again (another launcher may have just put a
// sound file in place). nullopt when another launcher holds the lock and the caller may not wait
// for it (or it kept it past the wait): the file is left to that launcher, and `held_elsewhere` (when given) says so.
std::optional<Loaded> load(Wait wait, bool* held_elsewhere = nullptr) {
    const auto file = config_file_path();
    if (!file)
        return Loaded{load_or_create_config(), std::nullopt};
    if (auto sound = read_sound_file(*file))
        return sound;
    const FolderLockTiming timing =
        wait == Wait::Never ? FolderLockTiming{.wait_limit = std::chrono::milliseconds{0}} : config_lock_timing();
    auto lock = lock_config_file(*file, timing);
    if (!lock) {
        if (held_elsewhere)
            *held_elsewhere = true;
        if (wait == Wait::Allowed)
            log::warn(Target, "Settings file {} left as it is while another launcher holds it: {}", quote_path(*file),
                      lock.error().text());
        return std::nullopt;
    }
    Config record = load_or_create_config();
    return Loaded{std::move(record), file_stamp(*file)};
}

// A record read from the file becomes the cached one, unless the cache was replaced since
// `seen_generation` (by something newer) or a change of this process is under way (it reads the file
// itself, and a copy taken under the update lock must stay what save_config compares with).
void keep_read(Loaded&& loaded, std::uint64_t seen_generation) {
    Cache& c = cache();
    std::unique_lock write{c.lock};
    if (c.filled.load(std::memory_order_relaxed) && (c.generation != seen_generation || config_update_lock().held()))
        return;
    c.value = std::move(loaded.record);
    c.stamp = loaded.stamp;
    ++c.generation;
    c.filled.store(true, std::memory_order_release);
}

// A record this process saved (or meant to) becomes the cached one.
void keep_saved(Config record, std::optional<FileStamp> stamp, bool written) {
    Cache& c = cache();
    std::unique_lock write{c.lock};
    c.value = std::move(record);
    c.stamp = stamp;
    ++c.generation;
    c.filled.store(true, std::memory_order_release);
    if (written)
        log::info(Target, "Config saved successfully");
}

// Once per process, before the first load: the temporary files of saves killed half-way.
void clean_up_once() {
    if (cache().cleaned.exchange(true))
        return;
    if (const auto file = config_file_path())
        remove_abandoned_temporaries(*file);
}

// The first use. Answers a record only where it could not fill the cache for a caller that may not
// wait: another thread is filling it, or another launcher is making the file; the next use looks
// again.
std::optional<Config> fill(Wait wait, bool* held_elsewhere) {
    Cache& c = cache();
    std::unique_lock filling{c.fill_mutex, std::defer_lock};
    if (wait == Wait::Allowed)
        filling.lock();
    else if (!filling.try_lock()) {
        auto loaded = load(Wait::Never, held_elsewhere);
        return loaded ? std::move(loaded->record) : default_record();
    }
    if (c.filled.load(std::memory_order_acquire))
        return std::nullopt;
    std::uint64_t seen = 0;
    {
        std::shared_lock read{c.lock};
        seen = c.generation;
    }
    clean_up_once();
    auto loaded = load(wait, held_elsewhere);
    if (!loaded)
        return default_record();
    keep_read(std::move(*loaded), seen);
    return std::nullopt;
}

// Reads the file again when it is not the one the cache holds.
void follow_file(Wait wait, bool* held_elsewhere) {
    const auto file = config_file_path();
    if (!file)
        return;
    const auto now = file_stamp(*file);
    std::uint64_t seen = 0;
    {
        std::shared_lock read{cache().lock};
        if (cache().stamp == now)
            return;
        seen = cache().generation;
    }
    if (auto loaded = load(wait, held_elsewhere))
        keep_read(std::move(*loaded), seen);
}

// Runs `read` on the cached record, as the file now holds it. `held_elsewhere` (when given) is set when another
// launcher held the file's lock over a file that could not be read, so that the record is the one cached before, or
// the defaults.
template <class Read>
auto read_cached(Wait wait, Read read, bool* held_elsewhere = nullptr) {
    Cache& c = cache();
    if (!c.filled.load(std::memory_order_acquire)) {
        if (auto own = fill(wait, held_elsewhere))
            return read(*own);
    } else if (!config_update_lock().held()) {
        follow_file(wait, held_elsewhere);
    }
    std::shared_lock lock{c.lock};
    return read(c.value);
}

// The record to change: the cached one while the file is still the one it came from.
Loaded record_to_change(const std::filesystem::path& file, ChangeBase base) {
    Cache& c = cache();
    const auto now = file_stamp(file);
    if (base == ChangeBase::Cached && c.filled.load(std::memory_order_acquire)) {
        std::shared_lock read{c.lock};
        if (c.stamp == now)
            return Loaded{c.value, c.stamp};
    }
    clean_up_once();
    Config record = load_or_create_config();
    return Loaded{std::move(record), file_stamp(file)};
}

template <class Value>
void apply_difference(const Value& base, const Value& changed, Value& target) {
    if (changed != base)
        target = changed;
}

template <class Value>
void apply_difference(const std::map<std::string, Value>& base, const std::map<std::string, Value>& changed,
                      std::map<std::string, Value>& target) {
    for (const auto& [key, value] : base)
        if (!changed.contains(key))
            target.erase(key);
    for (const auto& [key, value] : changed)
        if (auto it = base.find(key); it == base.end() || it->second != value)
            target[key] = value;
}

// Applies to `target` what `changed` changed of `base`, field by field and entry by entry.
void apply_difference(const Config& base, const Config& changed, Config& target) {
    apply_difference(base.install_dir, changed.install_dir, target.install_dir);
    apply_difference(base.install_dirs, changed.install_dirs, target.install_dirs);
    apply_difference(base.language, changed.language, target.language);
    apply_difference(base.server_type, changed.server_type, target.server_type);
    apply_difference(base.server_types, changed.server_types, target.server_types);
    apply_difference(base.launch_args, changed.launch_args, target.launch_args);
    apply_difference(base.launch_prefixes, changed.launch_prefixes, target.launch_prefixes);
    apply_difference(base.launch_as_admin, changed.launch_as_admin, target.launch_as_admin);
    apply_difference(base.minimize_to_tray, changed.minimize_to_tray, target.minimize_to_tray);
}

// A copy of the cached record, as get_config_cached() logs it.
Config cached_copy(Wait wait, bool* held_elsewhere) {
    log::info(Target, "Retrieving cached config");
    const auto copy_of = [](const Config& c) { return c; };
    Config copy = read_cached(wait, copy_of, held_elsewhere);
    log::info(Target, "Current config: {}", to_log_text(copy));
    return copy;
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
    return cached_copy(Wait::Allowed, nullptr);
}

ConfigWithoutWaiting get_config_cached_without_waiting() {
    ConfigWithoutWaiting read;
    read.record = cached_copy(Wait::Never, &read.held_elsewhere);
    return read;
}

std::expected<void, std::string> update_config(const std::function<void(Config&)>& change, ChangeBase base) {
    std::lock_guard update{config_update_lock()};
    const auto file = config_file_path();
    if (!file) {
        Config record = read_cached(Wait::Allowed, [](const Config& c) { return c; });
        change(record);
        if (auto fits = config_file_text(record); !fits) {
            log::error(Target, "{}", fits.error());
            return std::unexpected(fits.error());
        }
        log::error(Target, "No configuration folder (no user configuration folder or product name); not saved");
        keep_saved(std::move(record), std::nullopt, false);
        return {};
    }

    auto lock = lock_config_file(*file, config_lock_timing());
    if (!lock) {
        const std::string text = "Settings not saved: " + lock.error().text();
        log::error(Target, "{}", text);
        return std::unexpected(text);
    }
    Loaded current = record_to_change(*file, base);
    Config changed = current.record;
    change(changed);
    if (auto fits = config_file_text(changed); !fits) {
        log::error(Target, "{}", fits.error());
        keep_saved(std::move(current.record), current.stamp, false);
        return std::unexpected(fits.error());
    }

    const auto dir = file->parent_path();
    if (auto ec = create_dir_all(dir))
        log::error(Target, "Failed to create config directory {}: {}", quote_path(dir), os_error_text(ec));
    log::info(Target, "Saving config file to {}", quote_path(*file));
    log::info(Target, "Config content: {}", to_log_text(changed));
    const auto written = write_config_file(*file, changed);
    // A write that failed leaves the file as it was read: the change holds in this process until the
    // file changes.
    keep_saved(std::move(changed), written ? written : current.stamp, written.has_value());
    return {};
}

std::expected<void, std::string> save_config(const Config& config) {
    std::lock_guard update{config_update_lock()};
    const Config base = read_cached(Wait::Allowed, [](const Config& c) { return c; });
    return update_config([&](Config& on_file) { apply_difference(base, config, on_file); });
}

Config get_config() {
    auto loaded = load(Wait::Allowed);
    return loaded ? std::move(loaded->record) : default_record();
}

bool minimize_to_tray_enabled_blocking() {
    return read_cached(Wait::Never, [](const Config& c) { return c.minimize_to_tray; });
}

void ConfigUpdateLock::lock() {
    mutex_.lock();
    holds_.fetch_add(1, std::memory_order_acq_rel);
}

void ConfigUpdateLock::unlock() {
    holds_.fetch_sub(1, std::memory_order_acq_rel);
    mutex_.unlock();
}

ConfigUpdateLock& config_update_lock() {
    static auto* lock = new ConfigUpdateLock();
    return *lock;
}

FolderLockTiming config_lock_timing() {
    std::lock_guard lock{timing_mutex()};
    return current_lock_timing();
}

void set_config_lock_timing(const FolderLockTiming& timing) {
    std::lock_guard lock{timing_mutex()};
    current_lock_timing() = timing;
}

void reset_config_cache_for_tests() {
    Cache& c = cache();
    std::lock_guard fill{c.fill_mutex};
    std::unique_lock write{c.lock};
    c.value = Config{};
    c.stamp.reset();
    ++c.generation;
    c.filled.store(false, std::memory_order_release);
    c.cleaned.store(false, std::memory_order_release);
}

}  // namespace qm::config
