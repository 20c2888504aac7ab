/*
 * Walks a folder recursively and classifies each entry by its own status, not by that of a link's
 * target. Only regular files are read, since opening a FIFO could wait for a writer.
 */
#include "support/file_tree.hpp"

#include "support/temp_home.hpp"

namespace qm::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> file_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    // By default the iterator does not descend into linked folders, so a link to a parent cannot
    // make it loop.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string& entry = out[fs::relative(it->path(), root).string()];
        if (fs::is_symlink(status))
            entry = "link to " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            entry = "folder";
        else if (fs::is_regular_file(status))
            entry = "file: " + read_file(it->path());
        else
            entry = "special";
    }
    return out;
}

}  // namespace qm::test
