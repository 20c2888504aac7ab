#include "game_launcher/language_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "logger/log.hpp"
#include "runtime/runtime.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::game_launcher {
namespace fs = std::filesystem;
namespace {

constexpr const char* FoldersLogTarget = "app_lib";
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

// rename(2) that never replaces what stands at `to`.
Errno rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: the check and the rename are two steps there.
    if (exists_unfollowed(to))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// `base`, or `base` with ".1", ".2"... appended: the first name under which nothing stands.
fs::path free_name(const fs::path& base) {
    fs::path candidate = base;
    for (int n = 1; exists_unfollowed(candidate); ++n)
        candidate = base.string() + "." + std::to_string(n);
    return candidate;
}

// Moves every entry of `staging` into `target` as copying it over would have left it: entries the target lacks
// move as a whole, folders present on both sides are merged, files replace files; a file that is replaced is set
// aside under `previous` first. Entries go in name order, so a failure always stops at the same place.
Errno merge_into(FolderMoves& moves, const fs::path& staging, const fs::path& target, const fs::path& previous) {
    std::vector<Entry> entries;
    if (const Errno listed = list_dir(staging, entries))
        return listed;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
        const fs::path from = staging / entry.name;
        const fs::path to = target / entry.name;
        Errno moved = 0;
        if (!exists_unfollowed(to))
            moved = moves.move_errno(from, to);
        else if (entry.is_dir && is_dir_followed(to))
            moved = merge_into(moves, from, to, previous / entry.name);
        else if (entry.is_dir)
            moved = EEXIST;
        else if (is_dir_followed(to))
            moved = EISDIR;
        else if (!(moved = moves.set_aside_errno(to, previous / entry.name)))
            moved = moves.move_errno(from, to);
        if (moved)
            return moved;
    }
    return 0;
}

// Deleting the old language files takes about half as long as copying the new ones, and nothing has to wait for it:
// it runs after the caller has let go of the language folders, and the next change of them waits until it is done.
void discard_in_background(std::vector<fs::path> paths) {
    rt::spawn_blocking([paths = std::move(paths)] {
        std::lock_guard lock{language_folders_mutex()};
        for (const auto& path : paths)
            (void)remove_tree(path);
    });
}

}  // namespace

Errno FolderMoves::move_errno(const fs::path& from, const fs::path& to) {
    Errno moved = rename_no_replace(from, to);
    bool copied = false;
    if (moved == EXDEV) {  // the target lies on another file system: the entry is copied, its source stays
        struct stat st {};
        moved = ::lstat(from.c_str(), &st) != 0 ? errno
                : S_ISDIR(st.st_mode)           ? copy_tree(from, to)
                                                : copy_one_file(from, to);
        copied = true;
        if (moved)
            (void)remove_tree(to);
    }
    if (!moved)
        changes_.push_back({from, to, copied});
    return moved;
}

Errno FolderMoves::set_aside_errno(const fs::path& path, const fs::path& aside) {
    Errno made = create_dir_with_parents(aside.parent_path());
    fs::path place = made ? fs::path{} : free_name(aside);
    Errno moved = made ? made : rename_no_replace(path, place);
    if (moved == EXDEV || made) {
        // Beside the entry itself, a rename never leaves its file system.
        place = free_name(path.parent_path() / ("." + path.filename().string() + ".previous"));
        moved = rename_no_replace(path, place);
    }
    if (moved)
        return moved;
    changes_.push_back({path, place, false});
    aside_.push_back(place);
    return 0;
}

std::expected<void, std::string> FolderMoves::move(const fs::path& from, const fs::path& to) {
    if (const Errno moved = move_errno(from, to))
        return std::unexpected(os_error_text(moved));
    return {};
}

std::expected<void, std::string> FolderMoves::set_aside(const fs::path& path, const fs::path& aside) {
    if (const Errno moved = set_aside_errno(path, aside))
        return std::unexpected(os_error_text(moved));
    return {};
}

std::vector<FolderMoves::Stranded> FolderMoves::roll_back() {
    std::vector<Stranded> stranded;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
        const Errno back = it->copied ? remove_tree(it->to) : rename_no_replace(it->to, it->from);
        if (back)
            stranded.push_back({it->from, it->to, os_error_text(back)});
    }
    changes_.clear();
    aside_.clear();
    return stranded;
}

std::vector<fs::path> FolderMoves::finish() {
    changes_.clear();
    return std::exchange(aside_, {});
}

std::vector<FolderMoves::Stranded> discard_aside(const std::vector<fs::path>& aside) {
    std::vector<FolderMoves::Stranded> left;
    for (const auto& path : aside)
        if (const Errno removed = remove_tree(path))
            left.push_back({path, path, os_error_text(removed)});
    return left;
}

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
    const bool l10n_was_there = exists_followed(l10n);
    if (const Errno made = create_dir_with_parents(l10n))
        return copy_error(made);
    // Whatever happens next, a failure leaves the folders as they were: what was moved goes back, what was made goes.
    FolderMoves moves;
    auto undo = [&] {
        const auto stranded = moves.roll_back();
        (void)remove_tree(staging);
        if (stranded.empty())
            (void)remove_tree(previous);
        if (!l10n_was_there && stranded.empty())
            (void)::rmdir(l10n.c_str());
        for (const auto& s : stranded)
            log::error(FoldersLogTarget, "Could not put {} back in place from {}: {}", quote_debug(s.original.native()),
                       quote_debug(s.now.native()), s.error);
    };
    if (const Errno copied = copy_tree(source, staging)) {
        undo();
        return copy_error(copied);
    }

    if (hooks.before_removals)
        hooks.before_removals();
    for (const char* name : ReplacedLanguageFolders) {
        const fs::path path = l10n / name;
        if (!exists_followed(path))
            continue;
        if (hooks.before_removal)
            hooks.before_removal(name, path);
        if (const Errno aside = moves.set_aside_errno(path, previous / name)) {
            undo();
            return std::unexpected(SwapError{SwapError::Kind::Remove, name, os_error_text(aside)});
        }
    }

    if (const Errno merged = merge_into(moves, staging, l10n, previous)) {
        undo();
        return copy_error(merged);
    }
    (void)remove_tree(staging);
    auto aside = moves.finish();
    aside.push_back(previous);
    discard_in_background(std::move(aside));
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
