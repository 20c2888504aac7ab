#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace qm {
namespace {

std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "an unknown kind of file";
}

std::expected<void, FileCheckError> check_kind(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return std::unexpected(FileCheckError::os(EISDIR));
    return std::unexpected(FileCheckError::not_regular(mode));
}

}  // namespace

std::string FileCheckError::text() const {
    switch (kind_) {
        case Kind::Os:
            return os_error_text(os_error_);
        case Kind::NotRegular:
            return fmt::format("not a regular file ({})", kind_of(mode_));
        case Kind::TooLarge:
            return fmt::format("the file holds {} bytes, more than the limit of {}", size_, limit_);
    }
    return {};
}

std::expected<RegularFile, FileCheckError> open_regular_file(const std::filesystem::path& path) {
    // Looked at before it is opened: opening a device can itself have effects.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(FileCheckError::os(errno));
    if (auto kind = check_kind(st.st_mode); !kind)
        return std::unexpected(kind.error());
    // O_NONBLOCK: something swapped in since the look must not hold the open either.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fd)
        return std::unexpected(FileCheckError::os(errno));
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(FileCheckError::os(errno));
    if (auto kind = check_kind(st.st_mode); !kind)
        return std::unexpected(kind.error());
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, FileCheckError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(file.error());
    if (file->size > limit)
        return std::unexpected(FileCheckError::too_large(file->size, limit));
    std::string bytes(static_cast<std::size_t>(file->size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file->fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(FileCheckError::os(errno));
        }
        if (n == 0)
            break;  // it shrank meanwhile
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace qm
