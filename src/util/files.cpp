#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO never waits for a writer.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (!fd)
        return std::unexpected(last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(last_os_error_text());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected("the file is larger than " + std::to_string(max_bytes) + " bytes");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(last_os_error_text());
        if (n == 0)
            return bytes;
        // A file that grows while it is read stays bounded too.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected("the file is larger than " + std::to_string(max_bytes) + " bytes");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace qm
