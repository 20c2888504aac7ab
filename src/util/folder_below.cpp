#include "util/folder_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qm {
namespace {

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Another process may create or replace an entry while we look at it; give up after this many turns.
constexpr int RaceTries = 8;

std::expected<UniqueFd, int> open_one(int parent, const std::string& name) {
    for (int turn = 0; turn < RaceTries; ++turn) {
        UniqueFd dir{::openat(parent, name.c_str(), FolderFlags)};
        if (dir)
            return dir;
        const int err = errno;
        if (err == ENOENT) {
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            continue;
        }
        if (err != ELOOP && err != ENOTDIR)
            return std::unexpected(err);
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return std::unexpected(errno);
        }
        if (!S_ISLNK(st.st_mode))
            return std::unexpected(ENOTDIR);
        // What the link leads to is not ours: only the link goes.
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(errno);
    }
    return std::unexpected(EAGAIN);
}

}  // namespace

std::expected<UniqueFd, int> open_folder(const std::filesystem::path& path, bool create) {
    const char* name = path.empty() ? "." : path.c_str();
    UniqueFd fd{::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(name, ec);
        if (ec)
            return std::unexpected(ec.value());
        fd.reset(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd)
        return std::unexpected(errno);
    return fd;
}

std::expected<UniqueFd, int> open_folder_below(int root, std::string_view relative) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start < relative.size();) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        std::string name{relative.substr(start, end - start)};
        start = end + 1;
        if (name == "." || name == "..")
            return std::unexpected(EINVAL);  // before anything is made
        if (!name.empty())
            names.push_back(std::move(name));
    }
    UniqueFd current{::openat(root, ".", FolderFlags)};
    if (!current)
        return std::unexpected(errno);
    for (const auto& name : names) {
        auto next = open_one(current.get(), name);
        if (!next)
            return std::unexpected(next.error());
        current = std::move(*next);
    }
    return current;
}

}  // namespace qm
