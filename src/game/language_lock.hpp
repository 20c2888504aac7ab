#pragma once
// The language folders of a game folder ("L10N" with its sources, or the classic "l10n") are changed by the language
// switch, by the swap before each start of the main edition and by a download's check of the folder, which deletes
// what the manifest does not list. Any two of them may run at once, in one launcher or in two: each takes the lock of
// the game folder for its folder work, and the download's check leaves the swap's own working entries alone. A
// download takes this lock inside the folder's download lock (download/download_lock.hpp); nothing that holds this
// one waits for that one (a language change takes it shared for a moment, without waiting, to look whether a download
// holds it).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/folder_lock.hpp"

namespace qm::game {

// Entries of the game folder that belong to the language work: the lock file, and the folders in which the swap
// stages the new files and sets the old ones aside (a name taken gets ".1", ".2"... appended).
inline constexpr std::string_view LanguageLockName = ".L10N.lock";
inline constexpr std::string_view LanguageStagingName = ".L10N.staging";
inline constexpr std::string_view LanguagePreviousName = ".L10N.previous";

// The client's language folders, at the top of the game folder: the main edition's, into which a change copies a
// source folder, and the classic edition's, inside which it renames. The file system tells the two apart, and no other
// spelling is theirs.
inline constexpr std::string_view MainLanguageFolder = "L10N";
inline constexpr std::string_view ClassicLanguageFolder = "l10n";

// The folders inside them that a language change replaces whole, by renames: the sub-folders of "L10N" that a language
// source brings, and the classic edition's English, Russian and set-aside English folders.
inline constexpr std::string_view MainLanguageSubfolders[] = {"ENU", "1_enu", "components"};
inline constexpr std::string_view ClassicLanguageSubfolders[] = {"ENG", "RUS", "ENG_BACKUP"};
// The classic edition's English files while Russian is active, inside "l10n".
inline constexpr std::string_view ClassicEnglishBackup = "ENG_BACKUP";

// What remove_if_no_files() found under a name.
enum class FilelessFolder {
    Missing,     // nothing stands there
    Removed,     // a folder that held nothing but folders (or nothing at all), now gone
    HoldsFiles,  // anything but such a folder: left as it is
};

// Removes the folder `folder` with the folders below it when none of them holds anything but folders. The classic
// edition's "ENG_BACKUP" made while an install had not yet filled "ENG" holds no English files, and taken for them it
// would lose the files it replaced: it is no backup. A link, or an entry of any other kind, at any depth counts as a
// file and is never followed; one that appears while the folders go stops the removal there, keeping what is left. The
// error is the errno of a folder that could not be read or removed.
std::expected<FilelessFolder, int> remove_if_no_files(const std::filesystem::path& folder);

// Whether every start of the application puts the chosen language into its language folders again: the main
// edition's does ("zerithmain"), so a change of them while a download runs leaves the game whole. For every other
// game a download watches for language changes that run beside it, and their changes leave a mark for it
// (download/download_lock.hpp).
bool launch_restores_language(std::string_view application_id);

// The language folder of the application's game that a language change leaves as it made it until the next change:
// Zerith Classic's "l10n" (its folders renamed whole) and World of Warcraft's "L10N" (a source folder copied into it).
// Their English and Russian twins often share a size, so only a file's content tells which language it holds. None for
// the main edition, whose every start puts the language into its "L10N" again.
std::optional<std::string_view> language_folder_kept_between_changes(std::string_view application_id);

// True for the relative path ("/"-separated) of anything below one of the two language folders. A download holds the
// language lock only while it lists and cleans the folder, so a change may rewrite these files while it fetches.
bool is_below_language_folder(std::string_view relative);

// Where an entry of "L10N" or "l10n" is set aside beside itself: ".ENG.previous" for "ENG".
std::string set_aside_name(std::string_view name);

// True for `base` followed by "." and a number: a free name given for `base`.
bool is_numbered_name(std::string_view name, std::string_view base);

// True for the relative path ("/"-separated) of an entry that the language work owns, or of anything inside one: the
// lock file, the staging and set-aside folders of the game folder, and the entries set aside inside "L10N" or "l10n".
// A download's check neither compares nor deletes them.
bool is_language_work_path(std::string_view relative);

// Work of this process on the language files of `install_dir` that goes on after its change has answered (the
// deletion of the old files), from before the change lets go of the lock until the work has ended. A later change in
// this process waits for it before it takes the lock, without a word: it is the end of an earlier change, not another
// one.
class TrailingLanguageWork {
public:
    explicit TrailingLanguageWork(std::filesystem::path install_dir);
    ~TrailingLanguageWork();
    TrailingLanguageWork(const TrailingLanguageWork&) = delete;
    TrailingLanguageWork& operator=(const TrailingLanguageWork&) = delete;

private:
    std::filesystem::path install_dir_;
};

// Whether this process's trailing work on the language files of `install_dir` runs now: while it does, the entries it
// set aside are its own, also while another task holds the lock (a taker stops waiting for it at the lock's limit).
bool trailing_language_work(const std::filesystem::path& install_dir);

// Takes the lock of the language folders of `install_dir` (see FolderLock::take), once this process's trailing work
// on them has ended (waiting at most as long as for the lock; `trailing`: the caller is that work). Where the folder
// cannot hold the lock, the work goes on without it and a warning says why (not for a missing folder: the work
// reports that itself).
std::expected<FolderLock, FolderLockError> lock_language_folders(const std::filesystem::path& install_dir,
                                                                 const FolderLockTiming& timing,
                                                                 const FolderLockWaiting& waiting = {},
                                                                 bool trailing = false);

// The wait of the switch and of the launch's swap for the lock (a download's comes with its own timing).
FolderLockTiming language_lock_timing();
void set_language_lock_timing(const FolderLockTiming& timing);

}  // namespace qm::game
