#include "download/download_lock.hpp"

#include <sys/stat.h>

#include <string>

#include "game/language_lock.hpp"
#include "util/own_work.hpp"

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
