#pragma once
// An exclusive lock on work inside a folder that holds across processes (two launchers of one player, or another
// user's) and across the threads of one process: flock(2) on a file of that folder. The holder makes the file and
// deletes it when it lets go, so no file stays behind in a folder the player owns; a taker that finds the file it
// locked deleted meanwhile takes the one that stands under the name now.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/fd.hpp"
#include "util/regular_file.hpp"

namespace qm {

struct FolderLockTiming {
    // How long a taker waits for the holder before it gives up: a holder may hang on a dead disk for ever.
    std::chrono::milliseconds wait_limit{60'000};
    // How often a waiting taker tries again.
    std::chrono::milliseconds retry{20};
    // How long a taker waits, counted like its wait limit from its first try, while the lock is held only shared: by a
    // look that takes it for a moment to learn whether anyone holds it (mark_language_change in
    // download/download_lock.hpp), which is no holder to give way to. The later of the two ends the wait.
    std::chrono::milliseconds shared_holder_wait{0};
};

// Where flock(2) fails with `error`, the file system keeps no locks (some network and FUSE file systems): nobody can
// hold a lock there.
bool keeps_no_locks(int error);

// Why the lock was not taken.
struct FolderLockError {
    enum class Kind {
        StillHeld,  // the holder did not let go within the wait limit
        GaveUp,     // the taker's give_up answered true while it waited
        File,       // the lock file could not be opened (anything but a regular file under its name, no descriptor)
    } kind;
    std::chrono::milliseconds waited{0};  // StillHeld: the wait limit
    std::filesystem::path path;           // File: the lock file
    FileCheckError file = FileCheckError::os(0);

    // "\"/g/.lock\": not a regular file (a named pipe)", "Too many open files (os error 24)", or for StillHeld
    // "another task was still changing these files after 60 s".
    std::string text() const;
};

// What a taker learns while it waits.
struct FolderLockWaiting {
    std::function<void()> started;  // once, when the lock is found held
    std::function<bool()> give_up;  // asked at each try while waiting
};

class FolderLock {
public:
    // Takes the lock of `folder` on its file `name`, waiting for another holder as `timing` says. Where the folder
    // cannot hold the file (it is missing, the player cannot write it, the disk is full) or its file system keeps no
    // locks, answers a lock that is not held (held() false, reason() the errno): nothing this player runs can take it
    // there either, and the work that follows meets the folder's state itself.
    static std::expected<FolderLock, FolderLockError> take(const std::filesystem::path& folder, const std::string& name,
                                                           const FolderLockTiming& timing = {},
                                                           const FolderLockWaiting& waiting = {});

    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Deletes the file and lets go.
    ~FolderLock();

    bool held() const { return static_cast<bool>(file_); }
    int reason() const { return reason_; }
    // The name of the lock file in its folder.
    const std::string& name() const { return name_; }
    // The size of the held file while it still stands under its name (other processes may write into it without
    // taking the lock); none when the lock is not held, or when the file was removed or replaced meanwhile.
    std::optional<std::uint64_t> file_size() const;

private:
    FolderLock() = default;
    void release();

    UniqueFd folder_;
    UniqueFd file_;
    std::string name_;
    int reason_ = 0;
};

}  // namespace qm
