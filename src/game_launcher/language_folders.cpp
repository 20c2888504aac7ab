#include "game_launcher/language_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"

namespace qm::game_launcher {
namespace fs = std::filesystem;
namespace {

constexpr const char* StagingName = ".L10N.staging";
constexpr const char* PreviousName = ".L10N.previous";
constexpr mode_t NewFolderMode = 0777;  // less the umask
constexpr std::size_t CopyChunk = std::size_t{1} << 30;

// Internally a failure is its errno (0 for success); callers turn it into the system's text.
using Errno = int;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Entry {
    std::string name;
    bool is_dir = false;  // by its own type, links not followed
};

Errno list_dir(const fs::path& dir, std::vector<Entry>& entries) {
    DirHandle handle{::opendir(dir.c_str())};
    if (!handle)
        return errno;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(handle.get());
        if (!d)
            return errno;
        const std::string_view name{d->d_name};
        if (name == "." || name == "..")
            continue;
        Entry entry{std::string{name}, d->d_type == DT_DIR};
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(handle.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            entry.is_dir = S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
}

bool is_dir_followed(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_unfollowed(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Errno create_dir_with_parents(const fs::path& path) {
    if (is_dir_followed(path))
        return 0;
    if (exists_unfollowed(path))
        return EEXIST;
    if (path.has_parent_path() && path.parent_path() != path) {
        if (const Errno parent = create_dir_with_parents(path.parent_path()))
            return parent;
    }
    if (::mkdir(path.c_str(), NewFolderMode) != 0 && errno != EEXIST)
        return errno;
    return is_dir_followed(path) ? 0 : EEXIST;
}

// Kernel-side copy where the file system offers it (and clones where it can), plain reads and writes otherwise.
Errno copy_contents(int in, int out) {
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, CopyChunk, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return errno;
            kernel_copy = false;
        }
        char buffer[1 << 16];
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += put;
        }
    }
}

Errno copy_one_file(const fs::path& source, const fs::path& target) {
    UniqueFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!in)
        return errno;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    const mode_t mode = st.st_mode & 07777;
    // A new file is made exclusively; only an existing one is emptied first (ext4 pushes a file that was truncated
    // and rewritten to the disk when it is closed, which would make every copy into a fresh folder slow).
    UniqueFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (!out && errno == EEXIST) {
        out.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
        if (!out)
            return errno;
        // Truncating a target that is the source itself (a hard link, a link) would destroy the content to copy.
        struct stat target_st {};
        if (::fstat(out.get(), &target_st) != 0)
            return errno;
        if (target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino)
            return 0;
        if (target_st.st_size != 0 && ::ftruncate(out.get(), 0) != 0)
            return errno;
    }
    if (!out)
        return errno;
    if (const Errno copied = copy_contents(in.get(), out.get()))
        return copied;
    if (::fchmod(out.get(), mode) != 0)
        return errno;
    return 0;
}

Errno copy_tree(const fs::path& source, const fs::path& target) {
    if (!exists_followed(target)) {
        if (const Errno made = create_dir_with_parents(target))
            return made;
    }
    std::vector<Entry> entries;
    if (const Errno listed = list_dir(source, entries))
        return listed;
    for (const auto& entry : entries) {
        const fs::path from = source / entry.name;
        const fs::path to = target / entry.name;
        if (const Errno copied = entry.is_dir ? copy_tree(from, to) : copy_one_file(from, to))
            return copied;
    }
    return 0;
}

Errno remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec.value();
}

Errno rename_path(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves every entry of `staging` into `target` as copying it over would have left it: entries the target lacks
// move as a whole, folders present on both sides are merged, files replace files.
Errno merge_into(const fs::path& staging, const fs::path& target) {
    std::vector<Entry> entries;
    if (const Errno listed = list_dir(staging, entries))
        return listed;
    for (const auto& entry : entries) {
        const fs::path from = staging / entry.name;
        const fs::path to = target / entry.name;
        Errno moved = 0;
        if (!exists_unfollowed(to))
            moved = rename_path(from, to);
        else if (entry.is_dir && is_dir_followed(to))
            moved = merge_into(from, to);
        else if (entry.is_dir)
            moved = EEXIST;
        else if (is_dir_followed(to))
            moved = EISDIR;
        else
            moved = rename_path(from, to);
        if (moved == EXDEV)  // "L10N" or a part of it lies on another file system
            moved = entry.is_dir ? copy_tree(from, to) : copy_one_file(from, to);
        if (moved)
            return moved;
    }
    return 0;
}

// Puts back the sub-folders that were moved out, where nothing has taken their place. True when all are back.
bool restore_previous(const fs::path& previous, const fs::path& l10n, const std::vector<std::string>& moved) {
    bool all = true;
    for (const auto& name : moved)
        if (exists_unfollowed(l10n / name) || rename_path(previous / name, l10n / name) != 0)
            all = false;
    return all;
}

// Deleting the old language files takes about half as long as copying the new ones, and nothing has to wait for it:
// it runs after the caller has let go of the language folders, and the next change of them waits until it is done.
void discard_in_background(const fs::path& previous) {
    rt::spawn_blocking([previous] {
        std::lock_guard lock{language_folders_mutex()};
        (void)remove_tree(previous);
    });
}

}  // namespace

std::mutex& language_folders_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::expected<void, std::string> copy_dir_all(const fs::path& source, const fs::path& target) {
    if (const Errno copied = copy_tree(source, target))
        return std::unexpected(os_error_text(copied));
    return {};
}

std::expected<void, SwapError> swap_language_folders(const fs::path& install_dir, const fs::path& source,
                                                     const SwapHooks& hooks) {
    const fs::path l10n = install_dir / "L10N";
    const fs::path staging = install_dir / StagingName;
    const fs::path previous = install_dir / PreviousName;
    auto copy_error = [](Errno e) { return std::unexpected(SwapError{SwapError::Kind::Copy, {}, os_error_text(e)}); };

    if (hooks.before_copy)
        hooks.before_copy();
    // Left-overs of an interrupted swap go first, so nothing stale is merged in.
    for (const auto& stale : {staging, previous})
        if (const Errno removed = remove_tree(stale))
            return copy_error(removed);
    if (const Errno made = create_dir_with_parents(l10n))
        return copy_error(made);
    if (const Errno copied = copy_tree(source, staging)) {
        (void)remove_tree(staging);
        return copy_error(copied);
    }

    if (hooks.before_removals)
        hooks.before_removals();
    std::vector<std::string> moved;
    for (const char* name : ReplacedLanguageFolders) {
        const fs::path path = l10n / name;
        if (!exists_followed(path))
            continue;
        if (hooks.before_removal)
            hooks.before_removal(name, path);
        Errno out_of_the_way = create_dir_with_parents(previous);
        if (!out_of_the_way)
            out_of_the_way = rename_path(path, previous / name);
        if (out_of_the_way == EXDEV)
            out_of_the_way = remove_tree(path);  // "L10N" lies on another file system: this one cannot come back
        else if (!out_of_the_way)
            moved.emplace_back(name);
        if (out_of_the_way) {
            if (restore_previous(previous, l10n, moved))
                (void)remove_tree(previous);
            (void)remove_tree(staging);
            return std::unexpected(SwapError{SwapError::Kind::Remove, name, os_error_text(out_of_the_way)});
        }
    }

    if (const Errno merged = merge_into(staging, l10n)) {
        if (restore_previous(previous, l10n, moved))
            (void)remove_tree(previous);
        (void)remove_tree(staging);
        return copy_error(merged);
    }
    (void)remove_tree(staging);
    discard_in_background(previous);
    return {};
}

std::expected<void, std::string> copy_file_over(const fs::path& source, const fs::path& target) {
    if (const Errno copied = copy_one_file(source, target))
        return std::unexpected(os_error_text(copied));
    return {};
}

bool exists_followed(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qm::game_launcher
