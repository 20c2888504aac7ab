#pragma once
// Replaces an executable file atomically.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::updater {

// Writes `bytes` to a new file in the folder of `exe`, flushes it to disk, gives it the old
// file's permission bits (0755 when there is no old file), and renames it over `exe`. On any
// failure `exe` is untouched, the new file is removed and the error text says why.
std::expected<void, std::string> replace_executable(const std::filesystem::path& exe, std::string_view bytes);

}  // namespace qm::updater
