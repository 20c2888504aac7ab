#include "util/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/os_error.hpp"

namespace qm {

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(last_os_error_text());
        if (n == 0)
            return std::unexpected("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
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

    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path{"."};
    const std::filesystem::path temp =
        dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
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
    if ((replacing || !keep_mode) && ::fchmod(fd.get(), keep_mode ? old.st_mode & 07777 : mode) != 0)
        return fail(errno);
    for (std::string_view left = bytes; !left.empty();) {
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? errno : EIO);
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno);
    return {};
}

}  // namespace qm
