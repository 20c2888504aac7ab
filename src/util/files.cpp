#include "util/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"

namespace qm {

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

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

std::expected<void, FileCheckError> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                          mode_t mode, bool keep_mode) {
    struct stat old {};
    const bool replacing = ::lstat(path.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        return std::unexpected(FileCheckError::os(EISDIR));
    if (replacing && !S_ISREG(old.st_mode))
        return std::unexpected(FileCheckError::not_regular(old.st_mode));
    if (!replacing && errno != ENOENT)
        return std::unexpected(FileCheckError::os(errno));
    return write_and_rename(path, bytes, mode, [&](int fd) {
        if (!replacing && keep_mode)
            return 0;
        return ::fchmod(fd, keep_mode ? old.st_mode & 07777 : mode) == 0 ? 0 : errno;
    });
}

}  // namespace qm
