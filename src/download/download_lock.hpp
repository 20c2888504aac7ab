#pragma once
// One download at a time per game folder, across launchers: a second start of the program, or another user's, must
// not list and delete the first one's temporary files as "not in the manifest", nor write the same files and the same
// installation record. A download holds the folder's download lock from before its check of the folder first changes
// anything until the installation record is written; a download of another launcher that finds it held is refused at
// once rather than made to wait for a whole download.
//
// Lock order: the download lock first, then the language lock (game/language_lock.hpp), which a download takes inside
// it for its check and cleaning of the folder. The language switch and the game's start take the language lock alone
// and never the download lock, so no two takers can wait for each other.
#include <sys/types.h>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "util/folder_lock.hpp"

namespace qm::download {

inline constexpr std::string_view DownloadLockName = ".download.lock";

// True for the relative path ("/"-separated) of a lock file that a launcher keeps in the top of a game folder while it
// works there: the download's and the language files'. A download's check neither compares, nor deletes, nor
// downloads such a path, and a folder that holds nothing else counts as empty.
bool is_folder_lock_path(std::string_view relative);

// The download lock of one game folder, held by this process.
class DownloadFolderLock {
public:
    // Takes the download lock of `folder` without waiting for another launcher (FolderLockError::Kind::StillHeld when
    // one holds it). A download of this launcher may still hold it for a moment after the game's state was reset (it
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

private:
    using FolderKey = std::pair<dev_t, ino_t>;
    DownloadFolderLock(FolderLock lock, std::optional<FolderKey> key) : lock_(std::move(lock)), key_(key) {}

    FolderLock lock_;
    std::optional<FolderKey> key_;  // set while this process counts the folder as its own
};

}  // namespace qm::download
