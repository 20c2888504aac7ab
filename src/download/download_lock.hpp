#pragma once
// One download at a time per game folder, across launchers: a second start of the program, or another user's, must
// not list and delete the first one's temporary files as "not in the manifest", nor write the same files and the same
// installation record. A download holds the folder's download lock from before its check of the folder first changes
// anything until the installation record is written; a download of another launcher that finds it held is refused at
// once rather than made to wait for a whole download.
//
// Lock order: the download lock first, then the language lock (game/language_lock.hpp), which a download takes inside
// it for its check and cleaning of the folder. The language switch and the game's start take the language lock alone;
// a language change that looks whether a download holds the download lock takes it shared, for a moment and without
// waiting (mark_language_change), and a download that finds only such a look there waits for it briefly, holding no
// other lock meanwhile. So no two takers can wait for each other.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/folder_lock.hpp"

namespace qm::download {

inline constexpr std::string_view DownloadLockName = ".download.lock";

// How long a download waits for a language change that holds its lock shared to look whether a download holds it.
inline constexpr std::chrono::milliseconds LanguageLookWait{2'000};

// True for the relative path ("/"-separated) of a lock file that a launcher keeps in the top of a game folder while it
// works there: the download's and the language files'. A download's check neither compares, nor deletes, nor
// downloads such a path, and a folder that holds nothing else counts as empty.
bool is_folder_lock_path(std::string_view relative);

// A change of a game's language folders tells a download that runs in the same game folder, in this launcher or
// another, that it ran (for every game whose launch does not put the language back, game::launch_restores_language):
// under the language lock (`language_lock`, held by the change), before its first step in the game folder (a read or a
// copy included), it appends a byte to the folder's download lock file when one stands there. The download notes the
// file's size through its own descriptor while it holds the language lock for its listing and compares it at its end
// (DownloadFolderLock::language_marks): a change and its undo leave two bytes, and nothing but a change leaves one (a
// link the download replaces, a folder it makes). The change never makes the file, so nothing stays in the folder;
// and never follows a link. Where no regular file stands under the name no download holds one, and there is nothing to
// tell.
//
// The answer is the text for the player, and the change must not start, where it cannot be kept apart from a download:
// - `language_lock` is not held (another user's lock file the player cannot open, a folder that cannot hold the file):
//   a download lists the folder and counts the marks under that lock. Not where the file system keeps no locks, where
//   nobody holds one, nor where the game folder is missing;
// - the byte cannot be written (another user's file, a full disk) and a process holds the file, told by a shared lock
//   tried for a moment: that download would record its version over the changed files. A file that no process holds
//   is a leftover that no run reads, and the change goes on;
// - the byte can be neither written nor read: no view of other processes that the player has shows every holder, so
//   whether a download holds it cannot be told, held or not.
// Each text names the file and its owner and says what the player can do.
std::expected<void, std::string> mark_language_change(const std::filesystem::path& install_dir,
                                                      const FolderLock& language_lock);

// The download lock of one game folder, held by this process.
class DownloadFolderLock {
public:
    // Takes the download lock of `folder` without waiting for another launcher (FolderLockError::Kind::StillHeld when
    // one holds it); a language change's look, which holds it shared for a moment, is waited for at most
    // LanguageLookWait. A download of this launcher may still hold it for a moment after the game's state was reset (it
    // writes the installation record last): that one is waited for, at most `own_run_end`, since it is not another
    // launcher. Where the folder cannot hold the lock file (see FolderLock::take), answers a lock that is not held.
    static std::expected<DownloadFolderLock, FolderLockError> take(const std::filesystem::path& folder,
                                                                   std::chrono::milliseconds own_run_end);

    DownloadFolderLock(DownloadFolderLock&& other) noexcept;
    DownloadFolderLock& operator=(DownloadFolderLock&&) = delete;
    DownloadFolderLock(const DownloadFolderLock&) = delete;
    DownloadFolderLock& operator=(const DownloadFolderLock&) = delete;
    // Lets go of the file, then lets this process's next download of the folder take it.
    ~DownloadFolderLock();

    bool held() const { return lock_.held(); }
    int reason() const { return lock_.reason(); }
    // How many bytes language changes have appended to the held lock file so far (mark_language_change), counted from
    // any point: none while the lock is not held, or once its file no longer stands under its name.
    std::optional<std::uint64_t> language_marks() const { return lock_.file_size(); }

private:
    using FolderKey = std::pair<dev_t, ino_t>;
    DownloadFolderLock(FolderLock lock, std::optional<FolderKey> key) : lock_(std::move(lock)), key_(key) {}

    FolderLock lock_;
    std::optional<FolderKey> key_;  // set while this process counts the folder as its own
};

}  // namespace qm::download
