#pragma once
// Can the launcher list a folder and create a file in it? Used before installing into a folder.
#include <filesystem>

namespace qm {

inline constexpr std::string_view PermissionProbeName = ".permission_test_file";

// True when the folder exists, can be listed and the probe file can be written (it is removed
// again). Every failure is an Error line and false; it never throws. Blocking.
bool check_directory_permissions(const std::filesystem::path& dir);

}  // namespace qm
