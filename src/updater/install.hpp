#pragma once
// Replaces an executable file atomically.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::updater {

// Writes `bytes` to a new file in the folder of `exe` (".<name>.update-XXXXXX"), flushes it to disk,
// gives it the old file's owner and group (where the process may) and permission bits (0755 when
// there is no old file), and renames it over `exe`. On any failure `exe` is untouched, the new
// file is removed and the error text says why. The new files of this user that earlier updates,
// cut off before their rename, left beside `exe` are removed first; one that an update still at
// work holds is left alone.
std::expected<void, std::string> replace_executable(const std::filesystem::path& exe, std::string_view bytes);

}  // namespace qm::updater
