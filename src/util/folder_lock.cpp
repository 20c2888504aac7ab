#include "util/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "util/folder_below.hpp"
#include "util/text.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// The folder cannot hold the lock file: it is gone, the player may not write it, or the disk is full.
bool folder_cannot_hold(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS ||
           error == ENOSPC || error == EDQUOT;
}

// Opens the lock file, making it when it is missing; never through a link, never anything but a regular file. A
// player who may not write the folder or the file still locks a file that another user made: flock needs no write
// access.
std::expected<UniqueFd, FileCheckError> open_lock_file(int folder, const std::string& name) {
    auto writable = open_regular_file_for_writing_at(folder, name.c_str(), {.follow_links = false, .mode = 0644});
    if (writable || writable.error().kind() != FileCheckError::Kind::Os)
        return writable;
    const int error = writable.error().os_error();
    if (error != EACCES && error != EPERM && error != EROFS)
        return writable;
    auto readable = open_regular_file_at(folder, name.c_str(), /*follow_links=*/false);
    if (!readable)
        return std::unexpected(readable.error().kind() == FileCheckError::Kind::Os &&
                                       readable.error().os_error() == ENOENT
                                   ? writable.error()
                                   : readable.error());
    return std::move(readable->fd);
}

// Whether `fd` is the file that stands under `name` now: a holder deletes the file as it lets go, and a lock on the
// deleted file excludes nobody who opens the name afterwards.
bool still_under_name(int folder, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() > 0 && d.count() % 1000 == 0)
        return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

}  // namespace

bool keeps_no_locks(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

std::string FolderLockError::text() const {
    switch (kind) {
        case Kind::StillHeld:
            return "another task was still changing these files after " + duration_text(waited);
        case Kind::GaveUp:
            return "given up while another task was changing these files";
        case Kind::File:
            if (file.kind() == FileCheckError::Kind::NotRegular)
                return quote_debug(path.native()) + ": " + file.text();
            return file.text();
    }
    return {};
}

std::expected<FolderLock, FolderLockError> FolderLock::take(const std::filesystem::path& folder,
                                                            const std::string& name, const FolderLockTiming& timing,
                                                            const FolderLockWaiting& waiting) {
    auto file_error = [&](FileCheckError error) -> std::expected<FolderLock, FolderLockError> {
        return std::unexpected(
            FolderLockError{.kind = FolderLockError::Kind::File, .path = folder / name, .file = error});
    };
    auto not_held = [&](int reason) {
        FolderLock lock;
        lock.name_ = name;
        lock.reason_ = reason;
        return lock;
    };
    // The folder or its file could not be opened: a lock that is not held where the folder cannot hold the file.
    auto not_opened = [&](FileCheckError error) -> std::expected<FolderLock, FolderLockError> {
        if (error.kind() == FileCheckError::Kind::Os && folder_cannot_hold(error.os_error()))
            return not_held(error.os_error());
        return file_error(error);
    };

    auto dir = open_folder(folder);
    if (!dir)
        return not_opened(FileCheckError::os(dir.error()));
    const auto started = Clock::now();
    const auto deadline = started + timing.wait_limit;
    const auto shared_deadline = started + timing.shared_holder_wait;
    bool waited = false;
    bool retried_let_go = false;
    for (;;) {
        bool held_shared = false;
        auto file = open_lock_file(dir->get(), name);
        if (!file)
            return not_opened(file.error());
        if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) {
            if (still_under_name(dir->get(), name, file->get())) {
                FolderLock lock;
                lock.folder_ = std::move(*dir);
                lock.file_ = std::move(*file);
                lock.name_ = name;
                return lock;
            }
            // The holder we waited for deleted it on its way out: the next try opens (or makes) the current one. A
            // taker whose wait is over (or that does not wait) gets that one try too: the holder has just let go.
            if (Clock::now() < deadline || !retried_let_go) {
                retried_let_go = true;
                continue;
            }
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EWOULDBLOCK) {
            if (keeps_no_locks(errno))
                return not_held(errno);
            return file_error(FileCheckError::os(errno));
        } else {
            // Where a shared lock can be had, no holder excludes others: only a look holds it, for a moment.
            held_shared = Clock::now() < shared_deadline && ::flock(file->get(), LOCK_SH | LOCK_NB) == 0;
        }
        file->reset();
        if (!waited && waiting.started)
            waiting.started();
        waited = true;
        if (waiting.give_up && waiting.give_up())
            return std::unexpected(FolderLockError{.kind = FolderLockError::Kind::GaveUp});
        const auto now = Clock::now();
        const auto until = held_shared ? std::max(deadline, shared_deadline) : deadline;
        if (now >= until)
            return std::unexpected(
                FolderLockError{.kind = FolderLockError::Kind::StillHeld, .waited = timing.wait_limit});
        std::this_thread::sleep_for(std::min<Clock::duration>(timing.retry, until - now));
    }
}

std::optional<std::uint64_t> FolderLock::file_size() const {
    struct stat st {};
    if (!file_ || !still_under_name(folder_.get(), name_, file_.get()) || ::fstat(file_.get(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        reason_ = other.reason_;
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    if (!file_)
        return;
    // Deleted while still held, so that nobody locks the name in between and then loses it.
    (void)::unlinkat(folder_.get(), name_.c_str(), 0);
    file_.reset();
    folder_.reset();
}

}  // namespace qm
