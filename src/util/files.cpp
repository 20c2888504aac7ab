#include "util/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "logger/log.hpp"
#include "util/fd.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm {

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

constexpr std::string_view FilesLogTarget = "app_lib::util";

// Writes the whole of `data` to `fd`, again after EINTR and short writes. Answers 0, the errno of the write that
// failed, or -1 when a write took nothing.
int write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return -1;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    const int error = write_whole(fd, data);
    if (error < 0)
        return std::unexpected("failed to write whole buffer");
    if (error > 0)
        return std::unexpected(os_error_text(error));
    return {};
}

std::string replacement_temporary_name(const std::filesystem::path& path, pid_t pid, unsigned n) {
    return fmt::format(".{}.{}.{}.tmp", path.filename().string(), pid, n);
}

std::expected<void, FileCheckError> write_and_rename(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode, const std::function<int(int fd)>& prepare) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path{"."};
    const std::filesystem::path temp = dir / replacement_temporary_name(path, ::getpid(), counter.fetch_add(1));
    // Made exclusively: never opens something planted under the temporary name.
    auto made = open_regular_file_for_writing(temp, {.exclusive = true, .follow_links = false, .mode = mode});
    if (!made)
        return std::unexpected(made.error());
    UniqueFd fd = std::move(*made);
    auto fail = [&](int error) -> std::expected<void, FileCheckError> {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(FileCheckError::os(error));
    };
    if (const int error = prepare ? prepare(fd.get()) : 0)
        return fail(error);
    if (const int error = write_whole(fd.get(), bytes))
        return fail(error < 0 ? EIO : error);
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno);
    // A failure here still leaves a whole file under the name, the old one or the new.
    if (auto folder = open_folder(dir))
        (void)::fsync(folder->get());
    return {};
}

int keep_owner_and_mode(int fd, const struct stat& old, mode_t mode, const std::filesystem::path& path) {
    struct stat made {};
    // A new file takes the process's user and group, or the folder's group where the folder is set-group-ID.
    const bool differs = ::fstat(fd, &made) != 0 || made.st_uid != old.st_uid || made.st_gid != old.st_gid;
    if (differs && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        const int error = errno;
        const bool group_kept = made.st_gid == old.st_gid || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
        // Not a fault: a player who rewrites a file that a root run left behind takes it back. Said once, not at
        // every save.
        static std::atomic<bool> noted{false};
        if (!noted.exchange(true))
            log::debug(FilesLogTarget, "{} could not keep its owner {}{}: {}; it is the user's now",
                       quote_debug(path.native()), old.st_uid,
                       group_kept ? "" : fmt::format(" and group {}", old.st_gid), os_error_text(error));
    }
    // Only the nine permission bits: a file that was a set-user-ID program of its owner (or a hard link to one that
    // the folder's owner put there) must not make the new bytes one.
    return ::fchmod(fd, mode & 0777) == 0 ? 0 : errno;
}

int take_folder_owner(int fd, const struct stat& folder, const std::filesystem::path& path) {
    struct stat made {};
    // Only what this process made is given away: a folder of another user's that came under the name before it was
    // opened stays as it is.
    if (::fstat(fd, &made) != 0 || made.st_uid == folder.st_uid || made.st_uid != ::geteuid())
        return 0;
    if (::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
        const int error = errno;
        // Not a fault: the entry is the user's own, as it would be in any folder of theirs. Said once, not at every
        // file.
        static std::atomic<bool> noted{false};
        if (!noted.exchange(true))
            log::debug(FilesLogTarget, "{} could not take the owner {} of its folder: {}; it is the user's",
                       quote_debug(path.native()), folder.st_uid, os_error_text(error));
        return 0;
    }
    // A file given away keeps only its nine permission bits: it must not be a set-user-ID or set-group-ID program of
    // its new owner.
    if (!S_ISDIR(made.st_mode) && ::fchmod(fd, made.st_mode & 0777) != 0)
        return errno;
    return 0;
}

std::expected<void, FileCheckError> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                          mode_t mode, bool keep_mode, NewFileOwner new_file_owner) {
    struct stat old {};
    const bool replacing = ::lstat(path.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        return std::unexpected(FileCheckError::os(EISDIR));
    if (replacing && !S_ISREG(old.st_mode))
        return std::unexpected(FileCheckError::not_regular(old.st_mode));
    if (!replacing && errno != ENOENT)
        return std::unexpected(FileCheckError::os(errno));
    mode &= 0777;
    return write_and_rename(path, bytes, mode, [&](int fd) {
        if (replacing)
            return keep_owner_and_mode(fd, old, keep_mode ? old.st_mode & 0777 : mode, path);
        if (!keep_mode && ::fchmod(fd, mode) != 0)
            return errno;
        const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path{"."};
        struct stat folder {};
        if (new_file_owner == NewFileOwner::Folder && ::stat(dir.c_str(), &folder) == 0)
            return take_folder_owner(fd, folder, path);
        return 0;
    });
}

}  // namespace qm
