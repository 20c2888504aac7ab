#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace qm::test {

// Every entry below `root` (hidden ones included), by its path relative to `root`, with what it is: "folder",
// "link to TARGET", "file: CONTENT" for a regular file, "special" for anything else. Nothing is opened but regular
// files, and no link is followed. Empty when `root` does not exist. Two snapshots compare equal exactly when nothing
// below the folder changed.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

}  // namespace qm::test
