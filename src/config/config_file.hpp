#pragma once
// "config.toml": where it lives, the exact text the launcher writes, the strict reader, the
// completion of old files, the lock every launcher of the player takes to change it, and the JSON
// and log forms of a record. Nothing here keeps state.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/folder_lock.hpp"

namespace qm::config {

// <XDG config home>/<product name of the running application>. nullopt when the user has no
// configuration folder or the application handle is not set yet.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> config_file_path();

// The largest "config.toml" the reader accepts. A settings file is a few hundred bytes; one far larger is not one the
// launcher wrote. Every write is held to the same limit, so that whatever the launcher writes, its next start reads.
inline constexpr std::uint64_t ConfigFileMaxBytes = 1024 * 1024;

std::string default_installation_dir_for_application(const std::string& app_id);
std::string default_language();
std::string default_server_type();
Config build_default_config();

// "Failed to read config file: …" or "Failed to parse config TOML: …" when the file is unusable;
// one value of the wrong kind rejects the whole file.
std::expected<Config, std::string> load_config_file(const std::filesystem::path& path);
// The same reading of a file's text; `source` names it in the parser's own messages.
std::expected<Config, std::string> parse_config_text(std::string_view text, std::string_view source);
// Gives old files the per-game entries and single settings every later reader expects.
void normalize_install_dirs(Config& config);
// "language is empty" / "server_type is empty".
std::expected<void, std::string> validate_config(const Config& config);

// The record's TOML text, or, when that would not fit ConfigFileMaxBytes, the refusal: "Settings not saved:
// config.toml would hold N bytes, more than the limit of 1048576 bytes".
std::expected<std::string, std::string> config_file_text(const Config& config);

// Which file stands under the settings' name and when it last changed. Every launcher puts a new
// file in place by renaming it (a new inode); an edit in place changes the times and mostly the
// size. A reader that kept the stamp of what it read knows from one stat whether it is still
// current.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& other) const;
};

// The stamp of the file at `path` (links followed); nullopt when there is none to examine.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Replaces the file with the record's TOML text through a temporary file, flushed to disk and
// renamed into place, so a crash never leaves a half-written file. The file keeps its permission
// bits and owner; one the user may not write is a write error. A record too large for the reader
// is not written. Failures are logged; answers, when the file now holds the record, the stamp of
// the file written (a stamp of no file when another stood under the name by the time it was
// looked at, so that a reader reads it again).
std::optional<FileStamp> write_config_file(const std::filesystem::path& path, const Config& config);

// The lock file beside "config.toml" that a launcher holds while it reads, changes and writes the
// file, and while it makes a missing file or rebuilds a broken one.
inline constexpr std::string_view ConfigLockName = ".config.toml.lock";

// Takes that lock for `file`, making the folder first. Where the folder cannot hold the lock file
// (the player may not write it) or something other than a file stands under its name, the work goes
// on without the lock (nullopt) after a warning: as one launcher alone, it still works. The error
// only when another holder kept the lock past the wait of `timing`.
std::expected<std::optional<FolderLock>, FolderLockError> lock_config_file(const std::filesystem::path& file,
                                                                           const FolderLockTiming& timing);
// Moves (or failing that copies) a broken file to config.broken-%Y%m%d_%H%M%S.toml beside it.
// Failures are logged; answers whether a backup exists afterwards.
bool backup_broken_config(const std::filesystem::path& path, std::string_view reason);

// Deletes the temporary files that saves of `file` killed half-way left beside it
// (".config.toml.<pid>.<n>.tmp" of processes that have ended).
void remove_abandoned_temporaries(const std::filesystem::path& file);

// The load used by get_config() and by the cache's first use: creates a missing file, moves a
// broken one aside and replaces it by the defaults. Always answers a complete record.
Config load_or_create_config();

std::string to_toml(const Config& config);
// The nine keys in declared order.
nlohmann::ordered_json to_json(const Config& config);
// Config { install_dir: "", install_dirs: {…}, …, minimize_to_tray: true }
std::string to_log_text(const Config& config);
// A path as configuration log lines show it: quoted, ' escaped too, bad bytes as \xNN.
std::string quote_path(const std::filesystem::path& path);

// Creates the folder with its missing parents (mode 0777 less the umask); an existing folder is
// no error.
std::error_code create_dir_all(const std::filesystem::path& dir);

}  // namespace qm::config
