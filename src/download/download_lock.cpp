#include "download/download_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "game/language_lock.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"
#include "util/own_work.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::download {
namespace {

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

std::expected<void, std::string> mark_language_change(const std::filesystem::path& install_dir) {
    const std::string name{DownloadLockName};
    auto cannot_write = [&](std::string error) -> std::expected<void, std::string> {
        return std::unexpected(fmt::format(
            "Cannot change the language while a download of this folder runs: {} cannot be written ({}), so the "
            "download could not tell. Pick the language again once it has ended; if none runs, a download of the game "
            "removes the file.",
            quote_debug((install_dir / name).native()), error));
    };
    auto dir = open_folder(install_dir);
    if (!dir)
        return dir.error() == ENOENT || dir.error() == ENOTDIR ? std::expected<void, std::string>{}
                                                               : cannot_write(os_error_text(dir.error()));
    auto file = open_regular_file_for_writing_at(dir->get(), name.c_str(),
                                                 {.append = true, .follow_links = false, .create = false});
    if (!file) {
        const FileCheckError& e = file.error();
        // A download holds a regular file under the name, and only that.
        if (e.kind() == FileCheckError::Kind::NotRegular ||
            (e.kind() == FileCheckError::Kind::Os && (e.os_error() == ENOENT || e.os_error() == EISDIR)))
            return {};
        std::string error = e.text();
        struct stat st {};
        if (e.kind() == FileCheckError::Kind::Os && (e.os_error() == EACCES || e.os_error() == EPERM) &&
            ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
            error += "; the file belongs to another user";
        return cannot_write(std::move(error));
    }
    constexpr char Mark = '\n';
    for (;;) {
        const ssize_t written = ::write(file->get(), &Mark, 1);
        if (written == 1)
            return {};
        if (written < 0 && errno == EINTR)
            continue;
        return cannot_write(os_error_text(written < 0 ? errno : EIO));
    }
}

std::expected<DownloadFolderLock, FolderLockError> DownloadFolderLock::take(const std::filesystem::path& folder,
                                                                            std::chrono::milliseconds own_run_end) {
    std::optional<FolderKey> key;
    if (struct stat st{}; ::stat(folder.c_str(), &st) == 0)
        key = FolderKey{st.st_dev, st.st_ino};
    // Past the limit the lock is tried as against any other holder: it answers that the folder is taken.
    if (key)
        own_locks().wait_for_end(*key, own_run_end);
    auto lock = FolderLock::take(folder, std::string{DownloadLockName}, {.wait_limit = std::chrono::milliseconds{0}});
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
