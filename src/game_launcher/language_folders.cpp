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

#include "game/language_lock.hpp"
#include "logger/log.hpp"
#include "runtime/runtime.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::game_launcher {
namespace fs = std::filesystem;
namespace {

constexpr const char* FoldersLogTarget = "app_lib";
constexpr mode_t NewFolderMode = 0777;  // less the umask

// Internally a failure is its errno (0 for success), or a FolderFailure where an entry of another kind has to be
// named; callers turn it into the system's text.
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

// The entries in name order: a copy or a move that stops at a failure always stops at the same place.
Errno list_dir_in_order(const fs::path& dir, std::vector<Entry>& entries) {
    const Errno listed = list_dir(dir, entries);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listed;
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

using Failure = FolderFailure;

// An entry that is not copied (a named pipe, a device, a socket, a link), or the system's error.
Failure copy_failure(const fs::path& path, const FileCheckError& error) {
    if (error.kind() == FileCheckError::Kind::NotRegular)
        return Failure::with_text(quote_debug(path.native()) + ": " + error.text());
    return error.os_error();
}

// Only a regular file is copied, and only the bytes it held when it was opened: a named pipe would hold the copy (and
// the language-folder lock) for ever, and a device would fill the disk.
Failure copy_one_file(const fs::path& source, const fs::path& target) {
    auto in = open_regular_file(source);
    if (!in)
        return copy_failure(source, in.error());
    struct stat st {};
    if (::fstat(in->fd.get(), &st) != 0)
        return errno;
    // The permission bits alone: a set-user-ID program that a player put in a language folder must not come out as
    // one of the launcher's user.
    const mode_t mode = st.st_mode & 0777;
    // Always a new file: one that stands under the target's name is removed first, never emptied and written into (a
    // hard link there would carry the copy, and its mode, to a file elsewhere). A new file also spares ext4's push to
    // the disk, at its close, of a file that was truncated and rewritten. A link under the name is never written
    // through.
    auto out = open_regular_file_for_writing(target, {.replace_regular = true, .mode = mode});
    if (!out)
        return copy_failure(target, out.error());
    if (const int copied = copy_file_bytes(in->fd.get(), out->get(), in->size))
        return copied;
    if (::fchmod(out->get(), mode) != 0)
        return errno;
    return 0;
}

Failure copy_tree(const fs::path& source, const fs::path& target) {
    if (!exists_followed(target)) {
        if (const Errno made = create_dir_with_parents(target))
            return made;
    }
    std::vector<Entry> entries;
    if (const Errno listed = list_dir_in_order(source, entries))
        return listed;
    for (const auto& entry : entries) {
        const fs::path from = source / entry.name;
        const fs::path to = target / entry.name;
        if (auto copied = entry.is_dir ? copy_tree(from, to) : copy_one_file(from, to))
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
    // EPERM: a sandbox's system-call filter may refuse the call itself; where the rename is truly not permitted, the
    // plain rename below answers the same.
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM)
        return errno;
    // A file system or a sandbox without the flag: the check and the rename are two steps there.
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
// aside under `previous` first.
Failure merge_into(FolderMoves& moves, const fs::path& staging, const fs::path& target, const fs::path& previous) {
    std::vector<Entry> entries;
    if (const Errno listed = list_dir_in_order(staging, entries))
        return listed;
    for (const auto& entry : entries) {
        const fs::path from = staging / entry.name;
        const fs::path to = target / entry.name;
        Failure moved;
        if (!exists_unfollowed(to))
            moved = moves.move_entry(from, to);
        else if (entry.is_dir && is_dir_followed(to))
            moved = merge_into(moves, from, to, previous / entry.name);
        else if (entry.is_dir)
            moved = EEXIST;
        else if (is_dir_followed(to))
            moved = EISDIR;
        else if (!(moved = moves.set_aside_entry(to, previous / entry.name)))
            moved = moves.move_entry(from, to);
        if (moved)
            return moved;
    }
    return 0;
}

// Warns about what could not be deleted, each place once (a folder that stays because something inside it stays is
// not named again).
void warn_left_behind(const std::vector<FolderMoves::Stranded>& left) {
    std::vector<fs::path> named;
    for (const auto& l : left) {
        const bool inside_named = std::any_of(named.begin(), named.end(), [&](const fs::path& n) {
            return std::mismatch(l.now.begin(), l.now.end(), n.begin(), n.end()).first == l.now.end();
        });
        if (inside_named)
            continue;
        named.push_back(l.now);
        log::warn(FoldersLogTarget, "Could not delete the old language files at {}: {}", quote_debug(l.now.native()),
                  l.error);
    }
}

// Deletes what earlier swaps left behind under the names in `names` (an interrupted swap's staging and old folders,
// and those set aside before). One of `names` that cannot be deleted is set aside under a free name with a warning,
// so that the name is free again; the ones set aside earlier are only tried again. Answers the errno of a left-over
// that could not be moved out of the way either.
Errno clear_left_overs(const fs::path& install_dir, const std::vector<fs::path>& names) {
    std::vector<Entry> entries;
    (void)list_dir(install_dir, entries);
    for (const auto& entry : entries)
        for (const auto& name : names)
            if (game::is_numbered_name(entry.name, name.filename().native()))
                (void)remove_tree(install_dir / entry.name);
    for (const auto& stale : names) {
        if (!exists_unfollowed(stale))
            continue;
        const Errno removed = remove_tree(stale);
        if (!removed)
            continue;
        const fs::path place = free_name(stale);
        log::warn(FoldersLogTarget, "Could not delete the old language files at {}: {}; moved to {}",
                  quote_debug(stale.native()), os_error_text(removed), quote_debug(place.native()));
        if (const Errno moved = rename_no_replace(stale, place))
            return moved;
    }
    return 0;
}

// Deleting the old language files takes about half as long as copying the new ones, and nothing has to wait for it:
// it runs after the caller has let go of the language folders, and the next change of them waits until it is done.
// Without the lock the old files stay, to be cleared by the next swap.
void discard_in_background(fs::path install_dir, std::vector<fs::path> paths) {
    auto trailing = std::make_shared<game::TrailingLanguageWork>(install_dir);
    rt::spawn_blocking([install_dir = std::move(install_dir), paths = std::move(paths), trailing] {
        auto lock = game::lock_language_folders(install_dir, game::language_lock_timing(), {}, /*trailing=*/true);
        if (!lock) {
            log::warn(FoldersLogTarget, "Old language files left in {}: {}", quote_debug(install_dir.native()),
                      lock.error().text());
            return;
        }
        warn_left_behind(discard_aside(paths));
    });
}

}  // namespace

std::string FolderFailure::display() const {
    return text.empty() ? os_error_text(error) : text;
}

Failure FolderMoves::move_entry(const fs::path& from, const fs::path& to) {
    Failure moved = rename_no_replace(from, to);
    bool copied = false;
    if (moved.error == EXDEV) {  // the target lies on another file system: the entry is copied, its source stays
        struct stat st {};
        moved = ::lstat(from.c_str(), &st) != 0 ? Failure{errno}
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

Failure FolderMoves::set_aside_entry(const fs::path& path, const fs::path& aside) {
    Errno made = create_dir_with_parents(aside.parent_path());
    fs::path place = made ? fs::path{} : free_name(aside);
    Errno moved = made ? made : rename_no_replace(path, place);
    if (moved == EXDEV || made) {
        // Beside the entry itself, a rename never leaves its file system.
        place = free_name(path.parent_path() / game::set_aside_name(path.filename().native()));
        moved = rename_no_replace(path, place);
    }
    if (moved)
        return moved;
    changes_.push_back({path, place, false});
    aside_.push_back(place);
    return 0;
}

std::expected<void, std::string> FolderMoves::move(const fs::path& from, const fs::path& to) {
    if (auto moved = move_entry(from, to))
        return std::unexpected(moved.display());
    return {};
}

std::expected<void, std::string> FolderMoves::set_aside(const fs::path& path, const fs::path& aside) {
    if (auto moved = set_aside_entry(path, aside))
        return std::unexpected(moved.display());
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

std::expected<void, std::string> copy_dir_all(const fs::path& source, const fs::path& target) {
    if (auto copied = copy_tree(source, target))
        return std::unexpected(copied.display());
    return {};
}

std::expected<void, SwapError> swap_language_folders(const FolderLock& /*lock*/, const fs::path& install_dir,
                                                     const fs::path& source, const SwapHooks& hooks) {
    const fs::path l10n = install_dir / "L10N";
    const fs::path staging = install_dir / game::LanguageStagingName;
    const fs::path previous = install_dir / game::LanguagePreviousName;
    auto copy_error = [](const Failure& f) {
        return std::unexpected(SwapError{SwapError::Kind::Copy, {}, f.display()});
    };

    if (hooks.before_copy)
        hooks.before_copy();
    if (const Errno cleared = clear_left_overs(install_dir, {staging, previous}))
        return copy_error(cleared);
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
    if (auto copied = copy_tree(source, staging)) {
        undo();
        return copy_error(copied);
    }
    if (hooks.before_removals)
        hooks.before_removals();
    for (const std::string_view name : game::MainLanguageSubfolders) {
        const fs::path path = l10n / name;
        if (!exists_followed(path))
            continue;
        if (hooks.before_removal)
            hooks.before_removal(std::string{name}, path);
        if (auto aside = moves.set_aside_entry(path, previous / name)) {
            undo();
            return std::unexpected(SwapError{SwapError::Kind::Remove, std::string{name}, aside.display()});
        }
    }

    if (auto merged = merge_into(moves, staging, l10n, previous)) {
        undo();
        return copy_error(merged);
    }
    (void)remove_tree(staging);
    auto aside = moves.finish();
    aside.push_back(previous);
    discard_in_background(install_dir, std::move(aside));
    return {};
}

bool exists_followed(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qm::game_launcher
