#include "util/folder_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/files.hpp"

namespace qm {
namespace {

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Another process may create or replace an entry while we look at it; give up after this many turns.
constexpr int RaceTries = 8;

// Makes the folder `name` in the open folder `parent` and opens it, never through a link. A folder of another user's
// (root's, made in a player's folder) is given the owner and group of `parent`, through its descriptor. Answers the
// errno of mkdirat(2) or of the open, EEXIST where something stands under the name, or stood there before the folder
// made could be opened (another process may remove it or put a link in its place).
std::expected<UniqueFd, int> make_folder(int parent, const std::string& name, const std::filesystem::path& path) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0)
        return std::unexpected(errno);
    UniqueFd made{::openat(parent, name.c_str(), FolderFlags)};
    if (!made)
        return std::unexpected(errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EEXIST : errno);
    if (struct stat holder{}; ::fstat(parent, &holder) == 0)
        (void)take_folder_owner(made.get(), holder, path);
    return made;
}

std::expected<UniqueFd, int> open_one(int parent, const std::string& name, const std::filesystem::path& path) {
    for (int turn = 0; turn < RaceTries; ++turn) {
        UniqueFd dir{::openat(parent, name.c_str(), FolderFlags)};
        if (dir)
            return dir;
        const int err = errno;
        if (err == ENOENT) {
            // Anything that came under the name meanwhile is looked at again.
            if (auto made = make_folder(parent, name, path); made || made.error() != EEXIST)
                return made;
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
    constexpr int Flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const char* name = path.empty() ? "." : path.c_str();
    UniqueFd fd{::open(name, Flags)};
    if (fd)
        return fd;
    if (errno != ENOENT || !create)
        return std::unexpected(errno);
    // The nearest folder on the way that is there, then each missing one made in it through its descriptor.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path there = path;
    for (;;) {
        while (there.has_relative_path() && !there.has_filename())
            there = there.parent_path();  // a trailing "/"
        if (!there.has_relative_path()) {
            fd.reset(::open(there.empty() ? "." : there.c_str(), Flags));
            break;
        }
        missing.push_back(there.filename());
        there = there.parent_path();
        fd.reset(::open(there.empty() ? "." : there.c_str(), Flags));
        if (fd || errno != ENOENT)
            break;
    }
    if (!fd)
        return std::unexpected(errno);
    for (auto name_in = missing.rbegin(); name_in != missing.rend(); ++name_in) {
        there /= *name_in;
        auto next = make_folder(fd.get(), name_in->native(), there);
        // Another process made it meanwhile, or it is "." or "..": opened as the caller's path would be.
        if (!next && next.error() == EEXIST) {
            UniqueFd standing{::openat(fd.get(), name_in->c_str(), Flags)};
            if (!standing)
                return std::unexpected(errno);
            next = std::move(standing);
        }
        if (!next)
            return std::unexpected(next.error());
        fd = std::move(*next);
    }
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
    std::string made_path;
    for (const auto& name : names) {
        made_path += made_path.empty() ? name : "/" + name;
        auto next = open_one(current.get(), name, made_path);
        if (!next)
            return std::unexpected(next.error());
        current = std::move(*next);
    }
    return current;
}

}  // namespace qm
