#include "download/download_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game/language_lock.hpp"
#include "logger/log.hpp"
#include "util/flock_table.hpp"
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
    // or by another user's that could not delete it) stops nothing.
    const auto held = flock_held(dir->get(), name.c_str(), language_lock);
    if (held && !*held) {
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
    return std::unexpected(fmt::format(
        "Cannot change the language: {} cannot be written ({}), and whether a download of this folder holds it "
        "cannot be told ({}). If no download of this folder runs, remove the file (its owner: {}) and pick the "
        "language again.",
        file, error, held.error(), known_owner ? user_name(st.st_uid) : std::string{"unknown"}));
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
