#include "download/download_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game/language_lock.hpp"
#include "logger/log.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"
#include "util/own_work.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::download {
namespace {

constexpr const char* LogTarget = "app_lib";

// "player (uid 1000)", or "uid 1000" for a user the system does not name.
std::string user_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return fmt::format("{} (uid {})", found->pw_name, uid);
    return fmt::format("uid {}", uid);
}

// The game folders whose download lock this process holds, by device and inode: a folder named two ways (a link, a
// trailing separator) is one folder.
OwnWork<std::pair<dev_t, ino_t>>& own_locks() {
    static auto* locks = new OwnWork<std::pair<dev_t, ino_t>>();
    return *locks;
}

// What the player can do about a file in the open folder `folder` (`file`: its status) that only its removal clears,
// once `when`: remove it where the player may, else ask its owner or an administrator (a folder the player may not
// write, or a sticky one, where only the file's and the folder's owners may remove a file).
std::string removal_advice(int folder, const struct stat& file, const std::string& when) {
    struct stat dir {};
    const uid_t self = ::geteuid();
    const bool sticky = ::fstat(folder, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0;
    const bool may_remove = ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
                            (!sticky || self == 0 || file.st_uid == self || dir.st_uid == self);
    if (!may_remove)
        return fmt::format("{}, its owner ({}) or an administrator may remove the file; then pick the language again.",
                           when, user_name(file.st_uid));
    return fmt::format("{}, remove the file (its owner: {}) and pick the language again.", when,
                       user_name(file.st_uid));
}

// A change that does not hold the folder's language lock cannot be kept apart from a download: one that starts while
// it works lists the folder meanwhile, and one that runs counts its marks under that lock. So such a change stops
// before its first step, unless nobody could hold the lock there (a file system that keeps no locks) or there is no
// folder to work in.
std::expected<void, std::string> refuse_without_language_lock(const std::filesystem::path& install_dir, int dir,
                                                              const FolderLock& language_lock) {
    const int reason = language_lock.reason();
    if (language_lock.held() || keeps_no_locks(reason) || reason == ENOENT || reason == ENOTDIR)
        return {};
    const std::string& name = language_lock.name();
    const std::string apart =
        "so the change could not be kept apart from a download of this folder that starts or counts meanwhile";
    if (struct stat st{}; ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(
            fmt::format("Cannot change the language: the language files' lock {} cannot be opened "
                        "({}), {}. {}",
                        quote_debug((install_dir / name).native()), os_error_text(reason), apart,
                        removal_advice(dir, st, "If no launcher works in this folder")));
    return std::unexpected(
        fmt::format("Cannot change the language: the game folder {} cannot hold the language "
                    "files' lock {} ({}), {}.",
                    quote_debug(install_dir.native()), name, os_error_text(reason), apart));
}

// Whether a process holds a flock lock on `name` in `dir`, told by a shared lock tried without waiting and let go at
// once; the error is why the file cannot be opened to try it.
std::expected<bool, FileCheckError> held_by_a_process(int dir, const char* name) {
    auto opened = open_regular_file_at(dir, name, /*follow_links=*/false);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    for (;;) {
        if (::flock(opened->fd.get(), LOCK_SH | LOCK_NB) == 0)
            return false;  // closing the file lets go of it
        if (errno == EWOULDBLOCK)
            return true;
        if (keeps_no_locks(errno))
            return false;
        if (errno != EINTR)
            return std::unexpected(FileCheckError::os(errno));
    }
}

}  // namespace

bool is_folder_lock_path(std::string_view relative) {
    return relative == DownloadLockName || relative == game::LanguageLockName;
}

std::expected<void, std::string> mark_language_change(const std::filesystem::path& install_dir,
                                                      const FolderLock& language_lock) {
    const std::string name{DownloadLockName};
    const std::string file = quote_debug((install_dir / name).native());
    auto dir = open_folder(install_dir);
    if (!dir) {
        if (dir.error() == ENOENT || dir.error() == ENOTDIR)
            return {};
        return std::unexpected(
            fmt::format("Cannot change the language: the game folder {} cannot be opened ({}), so "
                        "a download of it could not be told.",
                        quote_debug(install_dir.native()), os_error_text(dir.error())));
    }
    if (auto locked = refuse_without_language_lock(install_dir, dir->get(), language_lock); !locked)
        return locked;
    std::string error;
    bool refused = false;  // the file may not be opened for writing
    auto opened = open_regular_file_for_writing_at(dir->get(), name.c_str(),
                                                   {.append = true, .follow_links = false, .create = false});
    if (opened) {
        constexpr char Mark = '\n';
        for (;;) {
            const ssize_t written = ::write(opened->get(), &Mark, 1);
            if (written == 1)
                return {};
            if (written < 0 && errno == EINTR)
                continue;
            error = os_error_text(written < 0 ? errno : EIO);
            break;
        }
    } else {
        const FileCheckError& e = opened.error();
        // A download holds a regular file under the name, and only that.
        if (e.kind() == FileCheckError::Kind::NotRegular ||
            (e.kind() == FileCheckError::Kind::Os && (e.os_error() == ENOENT || e.os_error() == EISDIR)))
            return {};
        error = e.text();
        refused = e.kind() == FileCheckError::Kind::Os && (e.os_error() == EACCES || e.os_error() == EPERM);
    }
    struct stat st {};
    const bool known_owner = ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (refused && known_owner && st.st_uid != ::geteuid())
        error += "; the file belongs to another user";

    // Only a download that holds the file reads a mark: one that no process holds (left by a launcher that was killed,
    // or by another user's that could not delete it) stops nothing. Whether one holds it is told only where the file
    // can be read: no view of other processes that a player has (the kernel's lock table among them) shows every
    // holder, so a file that can be neither written nor read stops the change, held or not.
    const auto held = held_by_a_process(dir->get(), name.c_str());
    const bool gone = !held && held.error().kind() == FileCheckError::Kind::Os && held.error().os_error() == ENOENT;
    if (gone || (held && !*held)) {
        log::info(LogTarget,
                  "{} cannot be written ({}), and no process of this machine was found holding it: no download of {} "
                  "is told of the change",
                  file, error, quote_debug(install_dir.native()));
        return {};
    }
    if (held)
        return std::unexpected(
            fmt::format("Cannot change the language while a download of this folder runs: {} cannot be written ({}), "
                        "so the download could not be told. Pick the language again once it has ended.",
                        file, error));
    const std::string why = held.error().kind() == FileCheckError::Kind::Os
                                ? "it cannot be read either: " + held.error().text()
                                : held.error().text();
    const std::string advice = known_owner ? removal_advice(dir->get(), st, "If no download of this folder runs")
                                           : "If no download of this folder runs, remove the file (its owner: "
                                             "unknown) and pick the language again.";
    return std::unexpected(fmt::format(
        "Cannot change the language: {} cannot be written ({}), and whether a download of this folder holds it "
        "cannot be told ({}). {}",
        file, error, why, advice));
}

std::expected<DownloadFolderLock, FolderLockError> DownloadFolderLock::take(const std::filesystem::path& folder,
                                                                            std::chrono::milliseconds own_run_end) {
    std::optional<FolderKey> key;
    if (struct stat st{}; ::stat(folder.c_str(), &st) == 0)
        key = FolderKey{st.st_dev, st.st_ino};
    // Past the limit the lock is tried as against any other holder: it answers that the folder is taken.
    if (key)
        own_locks().wait_for_end(*key, own_run_end);
    auto lock = FolderLock::take(folder, std::string{DownloadLockName},
                                 {.wait_limit = std::chrono::milliseconds{0}, .shared_holder_wait = LanguageLookWait});
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    if (!lock->held() || !key)
        return DownloadFolderLock{std::move(*lock), std::nullopt};
    own_locks().begin(*key);
    return DownloadFolderLock{std::move(*lock), key};
}

DownloadFolderLock::DownloadFolderLock(DownloadFolderLock&& other) noexcept
    : lock_(std::move(other.lock_)), key_(std::exchange(other.key_, std::nullopt)) {}

DownloadFolderLock::~DownloadFolderLock() {
    if (!key_)
        return;
    // The file goes first: a download woken here takes the lock at once.
    { [[maybe_unused]] const FolderLock gone = std::move(lock_); }
    own_locks().end(*key_);
}

}  // namespace qm::download
