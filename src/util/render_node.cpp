/*
 * Walks the folder until the first entry that fits; a folder that is missing or cannot be read
 * sets `ec` and answers false.
 */
#include "util/render_node.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace qm {

bool has_usable_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it{dri, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("renderD"))
            continue;
        struct stat st{};
        // stat follows links, so a link to such a device counts too.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::access(it->path().c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

}  // namespace qm
