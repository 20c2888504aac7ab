#pragma once
// Small file helpers shared by the modules: existence, whole writes, bounded whole reads.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// Existence as the user means it: symbolic links are followed, any failure is "missing".
bool path_exists(const std::filesystem::path& path);

// Writes the whole of `data` to `fd`, again after EINTR and short writes. The error is
// "<system message> (os error N)", or "failed to write whole buffer" when nothing more is taken.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// The bytes of the regular file at `path` (links followed). A FIFO, device or folder is refused
// before anything is read, and so is a file of more than `max_bytes`; errors read as
// "<system message> (os error N)" or say which check failed.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qm
