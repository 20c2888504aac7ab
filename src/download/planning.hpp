#pragma once
// Download planning: compare an installation folder with the manifest, remove the files the
// manifest does not list, and pick the records to download.
//
// Paths from the manifest come from a server: they are only ever used below the installation
// folder (see safe_target_path). Local files are deleted by the exact path the walk found; their
// "/"-converted text is only the key that compares them with the manifest.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "download/download_error.hpp"
#include "download/manifest.hpp"
#include "download/placement.hpp"
#include "download_framework/download_stage.hpp"
#include "logger/log_context.hpp"
#include "util/folder_lock.hpp"

namespace qm::download {

struct PlanningTiming {
    // The pause after "Check for existing files 3/3" (longer while the download is paused).
    std::chrono::milliseconds settle_pause{2'000};
    // The wait for a language switch or a game's start (of this launcher or another) that works on the folder's
    // language files: the check and the removal of files take their lock.
    FolderLockTiming language_lock;
};

struct DownloadPlan {
    std::vector<MetaFile> prepared;  // manifest order, unchanged
    std::uint64_t kept_count = 0;
    // The files found in place with the manifest's size (kept_count of them), where the manifest puts them.
    ExpectedFiles kept;
    // The installation folder as the planning listed it: what a download reports on must still be this folder.
    std::optional<FolderIdentity> folder;
    std::uint64_t ignored_count = 0;
    // Selected entries that cannot be fetched, each with the reason the player is shown.
    std::vector<download_framework::NotDownloadable> not_downloadable;
    // Where every entry of the manifest lies below the installation folder (resolve_manifest_path).
    std::unordered_set<std::string> manifest_paths;
    // False when a cancel came while the planning waited to look at the folder: nothing was listed or changed, and
    // the rest of the plan is empty.
    bool folder_checked = true;
    // For an edition whose language folders no launch restores (all but the main edition): noted as the planning
    // left the folder, so that the download's end can tell a language change that ran meanwhile.
    std::optional<LanguageChangeWatch> language_changes;
};

// The version a folder's record names and the one the manifest is of.
struct VersionChange {
    std::optional<std::string> installed;
    std::optional<std::string> manifest;

    // A repair of the version the record names: only then is a file found with the manifest's size taken for the
    // manifest's without reading it, unless it lies below Zerith Classic's "l10n". Every other download (an update, a
    // manifest without a version, a record that names none, as a first install and an overwrite write it) checks the
    // content of such a file.
    bool is_repair() const { return installed.has_value() && installed == manifest; }
};

// Stages 4 to 6 of a download run: list, compare, remove, check the content, pause, prepare. `manifest_paths` holds
// each record's game_path, in manifest order. A manifest without any file is refused before the folder is touched
// (ApiError); a folder that cannot be listed fails with IoError. Listing, comparing and removing hold the lock of the
// folder's language files (game::lock_language_folders), so a language switch or a game's swap never runs in between;
// the install command has taken the folder's download lock before (download_lock.hpp). The swap's working entries and
// the lock files are never compared with the manifest, and an entry of the manifest that names a lock file is not
// downloaded. Working entries found while the language lock is held and no trailing work of this process runs on the
// folder were left by a change that was cut short: they are removed (each removal logged). A lock that cannot be had
// fails with IoError. Every failure resets the game's installation state before it returns. With the run's `control`:
// a cancelled run removes nothing and does not pause (a cancel while it waits for the lock ends the planning with
// folder_checked false); a paused run stays in the pause until it is resumed or cancelled, so that it holds before its
// first file request. A file found with the manifest's size is kept; unless `versions` is a repair, only when its
// SHA-1 is the manifest's as well (an entry without a SHA-1 is kept by its size). Below the language folder that a
// language change leaves as it made it (Zerith Classic's "l10n", World of Warcraft's "L10N":
// game::language_folder_kept_between_changes), every Download keeps such a file only by its SHA-1, and downloads one
// whose entry has none. That check comes after the language lock is let go, at "Check for existing files 3/3": it
// reads on several threads, waits while the run is paused and ends at a cancel, and what it left unchecked is
// downloaded, not kept. `download_lock`: the folder's download lock that the run holds, which outlives the plan (its
// language changes are read from it).
std::expected<DownloadPlan, DownloadError> plan_download(
    const std::string& game_id, const std::string& install_dir, const LogContext& run_context,
    const std::vector<MetaFile>& files, std::vector<std::string> manifest_paths, const PlanningTiming& timing = {},
    const download_framework::ControlWatch* control = nullptr, const VersionChange& versions = {},
    const DownloadFolderLock* download_lock = nullptr);

// The text of an error as the planning reports it ("No such file or directory (os error 2)").
std::string io_error_text(const std::error_code& ec);

// What a walk below a game folder found, and the folders it left whole.
struct FolderWalk {
    std::vector<std::filesystem::path> found;
    // Folders strictly below the walked one that directly hold an entry named "installation.quilm" (of any kind but a
    // folder): another installation. The walk neither enters nor returns them.
    std::vector<std::filesystem::path> other_installations;
};

// The folders the manifest puts a file below ("data" and "data/d1" for data/d1/x.bin), as "/"-separated texts
// relative to the game folder. Such a folder is the game's own even when it holds an installation record: a stale one.
std::unordered_set<std::string> manifest_folders(const std::vector<MetaFile>& files);

// Whether a folder ("/"-separated, relative to the game folder) that holds an installation record is the game's own
// all the same; none when no folder is.
using OwnFolder = std::function<bool(const std::string& relative)>;

// Every regular file below `folder`, and every symbolic link below it that leads to one. Folders
// are entered depth first; links to folders are neither listed nor entered, and nor is another installation unless
// `own_folder` says it is the game's own. Fails with the first folder that cannot be opened or read.
std::expected<FolderWalk, std::error_code> list_files_in_directory(const std::filesystem::path& folder,
                                                                   const OwnFolder& own_folder = {});

// For each path below `base`: its relative text ("/"-separated, backslashes turned into "/",
// invalid UTF-8 replaced) and the path itself. Paths outside `base` are dropped.
std::vector<std::pair<std::string, std::filesystem::path>> get_relative_and_absolute_paths(
    std::vector<std::filesystem::path> paths, const std::filesystem::path& base);

void replace_backslash_with_slash(std::vector<std::string>& texts);

enum class DiffType { InBoth, OnlyInFirst, OnlyInSecond };
// First every text of `first` in order (InBoth or OnlyInFirst), then every text of `second` that
// is not in `first`, in order. Duplicates give one item each. Linear: both sides are hashed.
std::vector<std::pair<std::string, DiffType>> diff_vec(const std::vector<std::string>& first,
                                                       const std::vector<std::string>& second);

// True when listing the folder yields no entry.
std::expected<bool, std::error_code> check_if_dir_empty(const std::filesystem::path& folder);
// The install command's test of the installation folder: true when it holds no entry but a launcher's lock files (the
// download holds its own while it tests the folder; see is_folder_lock_path).
std::expected<bool, std::error_code> check_if_install_dir_empty(const std::filesystem::path& folder);
// Every folder below `root` (not `root`), without following links to folders, and without another installation
// unless `own_folder` says it is the game's own.
std::expected<FolderWalk, std::error_code> collect_subdirectories(const std::filesystem::path& root,
                                                                  const OwnFolder& own_folder = {});

// Where a manifest path puts its file: the installation folder joined with the resolved path
// (resolve_manifest_path), or nullopt when the path names no file inside the folder. Folders on the
// way may be links today: the writer replaces them by real folders and never follows one.
std::optional<std::filesystem::path> safe_target_path(const std::filesystem::path& install_dir,
                                                      std::string_view game_path);

// Whether `path` lies strictly below `folder`, comparing components (empty and "." ignored).
bool is_strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace qm::download
