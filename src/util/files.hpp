#pragma once
// Small file helpers shared by the modules: existence and whole writes.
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

}  // namespace qm
