#include "download/planning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/installation.hpp"
#include "download/content_check.hpp"
#include "download/download_lock.hpp"
#include "download/file_filter.hpp"
#include "download/log_target.hpp"
#include "download/state.hpp"
#include "game/ids.hpp"
#include "game/language_lock.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/notifications.hpp"
#include "runtime/runtime.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::download {

namespace fs = std::filesystem;
namespace df = download_framework;

namespace {

constexpr std::string_view RecordFileSuffix = "installation.quilm";

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::string display(const fs::path& p) {
    return utf8_lossy(p.native());
}

std::string with_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Components of a path that carry meaning: empty (trailing separator) and "." ones are left out.
std::vector<std::string> meaningful_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == ".")
            continue;
        out.push_back(s);
    }
    return out;
}

std::size_t component_count(const fs::path& p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// Index form of diff_vec: InBoth and OnlyInFirst index `first`, OnlyInSecond indexes `second`.
std::vector<std::pair<std::size_t, DiffType>> diff_indices(const std::vector<std::string>& first,
                                                           const std::vector<std::string>& second) {
    std::unordered_set<std::string_view> in_first(first.begin(), first.end());
    std::unordered_set<std::string_view> in_second(second.begin(), second.end());
    std::vector<std::pair<std::size_t, DiffType>> out;
    out.reserve(first.size() + second.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        out.emplace_back(i, in_second.contains(first[i]) ? DiffType::InBoth : DiffType::OnlyInFirst);
    for (std::size_t i = 0; i < second.size(); ++i)
        if (!in_first.contains(second[i]))
            out.emplace_back(i, DiffType::OnlyInSecond);
    return out;
}

// Whether a resolved manifest path lies below the folder `folder` at the top of the game folder (that spelling only).
bool is_below_top_folder(std::string_view resolved, std::string_view folder) {
    return resolved.size() > folder.size() && resolved.starts_with(folder) && resolved[folder.size()] == '/';
}

bool uuid_has_id_shape(std::string_view uuid) {
    const auto u = trim_white_space(uuid);
    return u.size() == 36 && u[8] == '-' && u[13] == '-' && u[18] == '-' && u[23] == '-';
}

std::unexpected<DownloadError> fail_listing(const std::string& game_id, const LogContext& ctx,
                                            const std::string& error) {
    log::error(Target, "{} Failed to list files in directory: {}", ctx.text(), error);
    if (logger::log_collector()) {
        logger::log_critical_error(fmt::format("Failed to list existing files: {}", error), ctx);
        logger::send_notification("File System Error",
                                  fmt::format("Cannot access installation directory: {}. Please check directory "
                                              "permissions.",
                                              error),
                                  "error");
    }
    reset_installation_state(game_id);
    return std::unexpected(DownloadError::io(error));
}

// `path`'s place below `base` as a "/"-separated text (both as the walk gave them).
std::string relative_text(const fs::path& path, const fs::path& base) {
    const auto parts = meaningful_components(path);
    const auto base_parts = meaningful_components(base);
    std::string out;
    for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

// What a download leaves whole in the game folder whatever the manifest says: the installations of other games below
// it, and the folders that hold the player's own files.
struct LeftAlone {
    const std::vector<MetaFile>& files;
    PlayerFolders player_folders;
    std::set<fs::path> other_installations;

    // Whether a folder that holds an installation record is this game's own: the manifest puts a file below it (the
    // record is a stale one). Asked only where a record is found, which most runs never do.
    OwnFolder own_folder() {
        return [this](const std::string& relative) {
            if (!own_folders)
                own_folders = manifest_folders(files);
            return own_folders->contains(relative);
        };
    }

    // Each folder is named once a run, by whichever walk finds it first.
    void note(const std::vector<fs::path>& found, const LogContext& ctx) {
        for (const auto& dir : found)
            if (other_installations.insert(dir).second)
                log::info(Target, "{} Leaving {} alone: it holds another installation", ctx.text(), display(dir));
    }

    // Takes the files below the player's folders off the removal list, and says how many stay.
    void keep_player_files(std::vector<std::pair<std::string, fs::path>>& removals, const LogContext& ctx) const {
        if (player_folders.empty())
            return;
        const auto kept =
            std::erase_if(removals, [this](const auto& removal) { return player_folders.holds(removal.first); });
        log::info(Target, "{} Keeping {} player files not in manifest", ctx.text(), kept);
    }

    // Whether the sweep leaves `dir` (at `relative` below the game folder) even when it is empty: a player folder, or
    // an installation found earlier in the run, whatever it holds by now (a record taken away meanwhile does not hand
    // its folder to the sweep).
    bool keeps_folder(const fs::path& dir, const std::string& relative) const {
        return player_folders.holds(relative + '/') ||
               std::any_of(other_installations.begin(), other_installations.end(),
                           [&dir](const fs::path& other) { return dir == other || is_strictly_below(dir, other); });
    }

    std::optional<std::unordered_set<std::string>> own_folders;  // manifest_folders(files), made when first asked
};

// Deletes the listed files, then the folders their removal emptied, then every empty folder
// below the installation folder. Never touches the installation folder itself or anything outside, nor what
// `left_alone` keeps.
void remove_extra_files(const fs::path& install_dir, const LogContext& ctx,
                        const std::vector<std::pair<std::string, fs::path>>& removals, LeftAlone& left_alone) {
    std::uint64_t removed = 0;
    std::uint64_t failures = 0;
    for (const auto& [key, place] : removals) {
        // The walk found `place` below the installation folder; delete exactly it (a link, not
        // its target).
        if (::unlink(place.c_str()) != 0) {
            ++failures;
            log::warn(Target, "{} Failed to remove file not in manifest: {} ({})", ctx.text(), display(place),
                      last_os_error_text());
            continue;
        }
        ++removed;
        for (fs::path dir = place.parent_path(); is_strictly_below(dir, install_dir); dir = dir.parent_path()) {
            auto empty = check_if_dir_empty(dir);
            if (!empty) {
                log::warn(Target, "{} Failed to check if directory is empty: {} ({})", ctx.text(), display(dir),
                          io_error_text(empty.error()));
                break;
            }
            if (!*empty || ::rmdir(dir.c_str()) != 0)
                break;
        }
    }
    log::info(Target, "{} Removed {} files not in manifest ({} failures)", ctx.text(), removed, failures);

    auto folders = collect_subdirectories(install_dir, left_alone.own_folder());
    if (!folders) {
        log::warn(Target, "{} Failed to enumerate directories for cleanup: {}", ctx.text(),
                  io_error_text(folders.error()));
        return;
    }
    left_alone.note(folders->other_installations, ctx);
    std::vector<std::pair<std::size_t, fs::path>> by_depth;
    by_depth.reserve(folders->found.size());
    for (auto& f : folders->found)
        by_depth.emplace_back(component_count(f), std::move(f));
    std::stable_sort(by_depth.begin(), by_depth.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [depth, dir] : by_depth) {
        if (!is_strictly_below(dir, install_dir))
            continue;
        const std::string relative = relative_text(dir, install_dir);
        if (game::is_language_work_path(relative) || left_alone.keeps_folder(dir, relative))
            continue;
        auto empty = check_if_dir_empty(dir);
        if (!empty) {
            log::warn(Target, "{} Failed to check if directory is empty: {} ({})", ctx.text(), display(dir),
                      io_error_text(empty.error()));
            continue;
        }
        if (*empty && ::rmdir(dir.c_str()) != 0)
            log::warn(Target, "{} Failed to remove empty directory {} ({})", ctx.text(), display(dir),
                      last_os_error_text());
    }
}

// The outermost entries of the language work in the game folder: the staging and set-aside folders beside "L10N", and
// what was set aside inside "L10N" or "l10n". The lock file is not one of them, and no link is entered.
std::vector<fs::path> language_work_entries(const fs::path& install_dir) {
    std::vector<fs::path> found;
    std::vector<std::pair<fs::path, std::string>> pending{{install_dir, std::string{}}};
    while (!pending.empty()) {
        const auto [dir, relative] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().native();
            const std::string entry = relative.empty() ? name : relative + '/' + name;
            if (entry == game::LanguageLockName)
                continue;
            if (game::is_language_work_path(entry)) {
                found.push_back(it->path());
                continue;
            }
            std::error_code type_ec;
            const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec;
            if (folder &&
                (!relative.empty() || name == game::MainLanguageFolder || name == game::ClassicLanguageFolder))
                pending.emplace_back(it->path(), entry);
        }
    }
    return found;
}

// A language change that was cut short (the launcher killed, the power lost) leaves its staging and set-aside entries
// behind, a hundred megabytes and more. The caller holds the language lock and no trailing work of this process runs
// on the folder, so nothing that still works on them can exist: they go.
void remove_abandoned_language_work(const fs::path& install_dir, const LogContext& ctx) {
    for (const auto& entry : language_work_entries(install_dir)) {
        std::error_code ec;
        fs::remove_all(entry, ec);
        if (ec)
            log::warn(Target, "{} Failed to remove language files left by an interrupted change: {} ({})", ctx.text(),
                      display(entry), io_error_text(ec));
        else
            log::info(Target, "{} Removed language files left by an interrupted change: {}", ctx.text(),
                      display(entry));
    }
}

// An "ENG_BACKUP" of Zerith Classic that holds no file is what a Russian pick leaves when "ENG" was still empty (an
// install that had only made its folders): it holds no English files, and a later English pick would put it in place
// of the English files. The sweep of empty folders takes it when files were removed; this takes it when none were.
// The caller holds the language lock: no switch is renaming it meanwhile.
void remove_fileless_english_backup(const fs::path& install_dir, const LogContext& ctx) {
    const fs::path backup = install_dir / game::ClassicLanguageFolder / game::ClassicEnglishBackup;
    const auto removed = game::remove_if_no_files(backup);
    if (!removed)
        log::warn(Target, "{} Failed to remove {}, which may hold no files: {}", ctx.text(), display(backup),
                  os_error_text(removed.error()));
    else if (*removed == game::FilelessFolder::Removed)
        log::info(Target, "{} Removed {}: it held no files, so it was no backup of the English files", ctx.text(),
                  display(backup));
}

struct ListedEntry {
    std::string name;
    // The entry's own type (DT_DIR, DT_REG, DT_LNK, another DT_ value), as the listing or a look that follows no link
    // gives it; DT_UNKNOWN when the entry went before it could be looked at.
    unsigned char type = DT_UNKNOWN;
    bool leads_to_file = false;  // a link whose target is a regular file (only looked at when asked)
};

// The whole listing of a folder, read through one open stream. `follow_links`: also look at where each link leads.
std::expected<std::vector<ListedEntry>, std::error_code> read_folder(const fs::path& dir, bool follow_links) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::vector<ListedEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(std::error_code(errno, std::system_category()));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The entry's own type comes with the listing; only links (and file systems that do not
        // report types) cost a look at the file.
        ListedEntry e{std::string{name}, entry->d_type};
        struct stat st {};
        if (e.type == DT_UNKNOWN && ::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            e.type = IFTODT(st.st_mode);
        if (follow_links && e.type == DT_LNK)
            e.leads_to_file = ::fstatat(::dirfd(listing.get()), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        entries.push_back(std::move(e));
    }
    return entries;
}

// A folder whose listing holds an entry named exactly as the installation record holds an installation of its own.
// Any kind but a folder counts, and a link is not followed to tell: a record the launcher did not write, or one that
// cannot be looked at, still says that someone put an installation there, and keeping a folder whole can lose nothing.
bool holds_installation_record(const std::vector<ListedEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const ListedEntry& e) { return e.name == config::InstallationFileName && e.type != DT_DIR; });
}

// Walks the folders below `root` depth first (links to folders are not entered) and hands each walked folder, its
// "/"-separated place below the root (empty for the root) and its listing to `visit`. A folder strictly below the root
// that holds another installation, and is not the game's own by `own_folder`, is neither visited nor entered: it is
// decided on the very listing the walk would enter it by, so nothing that appears later widens the walk. Returns those
// folders.
template <class Visit>
std::expected<std::vector<fs::path>, std::error_code> walk_below(const fs::path& root, const OwnFolder& own_folder,
                                                                 bool follow_links, Visit visit) {
    std::vector<fs::path> other_installations;
    std::vector<std::pair<fs::path, std::string>> pending{{root, std::string{}}};
    while (!pending.empty()) {
        const auto [dir, relative] = std::move(pending.back());
        pending.pop_back();
        auto entries = read_folder(dir, follow_links);
        if (!entries)
            return std::unexpected(entries.error());
        if (!relative.empty() && holds_installation_record(*entries) && !(own_folder && own_folder(relative))) {
            other_installations.push_back(dir);
            continue;
        }
        visit(dir, relative, *entries);
        for (const auto& e : *entries) {
            if (e.type != DT_DIR)
                continue;
            std::string name = with_slashes(utf8_lossy(e.name));
            pending.emplace_back(dir / e.name, relative.empty() ? std::move(name) : relative + '/' + name);
        }
    }
    return other_installations;
}

}  // namespace

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

std::unordered_set<std::string> manifest_folders(const std::vector<MetaFile>& files) {
    std::unordered_set<std::string> folders;
    for (const auto& f : files) {
        const auto resolved = resolve_manifest_path(f.game_path);
        if (!resolved)
            continue;
        // From the deepest folder up; once one is known, so are the folders above it.
        for (auto slash = resolved->rfind('/'); slash != std::string::npos && slash > 0;
             slash = resolved->rfind('/', slash - 1))
            if (!folders.insert(resolved->substr(0, slash)).second)
                break;
    }
    return folders;
}

std::expected<FolderWalk, std::error_code> list_files_in_directory(const fs::path& folder,
                                                                   const OwnFolder& own_folder) {
    FolderWalk walk;
    auto others = walk_below(folder, own_folder, true,
                             [&](const fs::path& dir, std::string_view, const std::vector<ListedEntry>& entries) {
                                 for (const auto& e : entries)
                                     // A link counts by what it leads to: a file is listed, a folder is neither listed
                                     // nor entered, a broken link is skipped.
                                     if (e.type == DT_REG || (e.type == DT_LNK && e.leads_to_file))
                                         walk.found.push_back(dir / e.name);
                             });
    if (!others)
        return std::unexpected(others.error());
    walk.other_installations = std::move(*others);
    return walk;
}

std::vector<std::pair<std::string, fs::path>> get_relative_and_absolute_paths(std::vector<fs::path> paths,
                                                                              const fs::path& base) {
    const auto base_parts = meaningful_components(base);
    std::vector<std::pair<std::string, fs::path>> out;
    out.reserve(paths.size());
    for (auto& p : paths) {
        const auto parts = meaningful_components(p);
        if (parts.size() <= base_parts.size() || !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
            continue;
        std::string relative;
        for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
            if (!relative.empty())
                relative += '/';
            relative += utf8_lossy(parts[i]);
        }
        out.emplace_back(with_slashes(std::move(relative)), std::move(p));
    }
    return out;
}

void replace_backslash_with_slash(std::vector<std::string>& texts) {
    for (auto& t : texts)
        std::replace(t.begin(), t.end(), '\\', '/');
}

std::vector<std::pair<std::string, DiffType>> diff_vec(const std::vector<std::string>& first,
                                                       const std::vector<std::string>& second) {
    std::vector<std::pair<std::string, DiffType>> out;
    for (const auto& [i, kind] : diff_indices(first, second))
        out.emplace_back(kind == DiffType::OnlyInSecond ? second[i] : first[i], kind);
    return out;
}

std::expected<bool, std::error_code> check_if_dir_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return std::unexpected(ec);
    return it == fs::directory_iterator();
}

std::expected<bool, std::error_code> check_if_install_dir_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!is_folder_lock_path(it->path().filename().native()))
            return false;
    if (ec)
        return std::unexpected(ec);
    return true;
}

std::expected<FolderWalk, std::error_code> collect_subdirectories(const fs::path& root, const OwnFolder& own_folder) {
    FolderWalk walk;
    auto others = walk_below(root, own_folder, false,
                             [&](const fs::path& dir, std::string_view relative, const std::vector<ListedEntry>&) {
                                 if (!relative.empty())
                                     walk.found.push_back(dir);
                             });
    if (!others)
        return std::unexpected(others.error());
    walk.other_installations = std::move(*others);
    return walk;
}

bool is_strictly_below(const fs::path& path, const fs::path& folder) {
    const auto p = meaningful_components(path);
    const auto f = meaningful_components(folder);
    if (p.size() <= f.size() || !std::equal(f.begin(), f.end(), p.begin()))
        return false;
    return std::none_of(p.begin() + static_cast<std::ptrdiff_t>(f.size()), p.end(),
                        [](const std::string& c) { return c == ".."; });
}

std::optional<fs::path> safe_target_path(const fs::path& install_dir, std::string_view game_path) {
    auto resolved = resolve_manifest_path(game_path);
    if (!resolved)
        return std::nullopt;
    return install_dir / *resolved;
}

namespace {

bool cancelled(const df::ControlWatch* control) {
    return control && control->get() == df::DownloadControlState::Cancelled;
}

// The pause after the folder check: its whole length, then for as long as the download is paused;
// a cancel ends it at once.
void settle(std::chrono::milliseconds pause, const df::ControlWatch* control, const LogContext& ctx) {
    using df::DownloadControlState;
    if (!control) {
        rt::sleep_for(pause);
        return;
    }
    if (control->wait_until([](DownloadControlState s) { return s == DownloadControlState::Cancelled; }, pause) ==
        DownloadControlState::Cancelled)
        return;
    if (control->get() == DownloadControlState::Paused)
        log::info(Target, "{} Download paused before its first file: waiting for resume", ctx.text());
    control->wait_until([](DownloadControlState s) { return s != DownloadControlState::Paused; });
}

// A manifest file found in place with the manifest's size, whose content is to be checked.
struct SameSizeFile {
    std::string_view key;  // its manifest path, as the comparison matched it
    std::string relative;  // where it lies below the installation folder
    const MetaFile* record;
};

// Whether the content check goes on: while the download is paused its readers wait (holding no lock that the
// language work waits for), and a cancel ends it.
bool content_check_goes_on(const df::ControlWatch* control, const std::string& ctx) {
    using df::DownloadControlState;
    if (!control)
        return true;
    auto state = control->get();
    // A closed control can no longer be resumed: the check goes on, as the pause after it does.
    if (state == DownloadControlState::Paused && !control->closed()) {
        log::debug(Target, "{} Content check paused: waiting for resume", ctx);
        state = control->wait_until([](DownloadControlState s) { return s != DownloadControlState::Paused; });
    }
    return state != DownloadControlState::Cancelled;
}

// A file of the manifest's size may hold other content (a patch that keeps a file's size, a file of an earlier version
// that a first install cut short left, another game's file under an overwrite, the other language's twin below a
// language folder that a change leaves as it made it): outside a repair of the recorded version such a file is kept
// only when its SHA-1 is the manifest's, and in a repair so is one below that language folder (`language_folder`, the
// one a repair compares). An entry without a usable SHA-1 is kept by its size elsewhere, as before. A file that cannot
// be read, or that a cancel left unchecked, is downloaded: only what is known to be the manifest's counts as in place.
void keep_unchanged_files(const fs::path& install, const LogContext& ctx, const VersionChange& versions,
                          std::string_view language_folder, const std::vector<SameSizeFile>& same_size,
                          std::uint64_t without_sha1, const df::ControlWatch* control,
                          std::vector<std::string_view>& downloads, std::uint64_t& kept, ExpectedFiles& kept_files) {
    std::vector<ContentCheckItem> items;
    items.reserve(same_size.size());
    for (const SameSizeFile& f : same_size)
        items.push_back({install / f.relative, f.record->hash, f.record->len});
    const std::string c = ctx.text();
    const std::string target =
        versions.manifest ? fmt::format("version {}", *versions.manifest) : std::string{"a manifest without a version"};
    if (versions.is_repair())
        log::info(
            Target,
            "{} Repair of version {}: checking the content of {} files below {} that have the manifest's size, as a "
            "language change may have left the other language's files of the same size there",
            c, *versions.installed, items.size(), language_folder);
    else if (versions.installed)
        log::info(Target,
                  "{} Update from version {} to {}: checking the content of {} files that have the manifest's size", c,
                  *versions.installed, target, items.size());
    else
        log::info(Target,
                  "{} The installation record names no version: checking the content of {} files that have the "
                  "manifest's size against {}",
                  c, items.size(), target);
    if (without_sha1 > 0)
        log::info(Target, "{} {} files that have the manifest's size have no SHA-1 in it: they are kept by their size",
                  c, without_sha1);

    const auto outcomes = check_contents(items, [control, &c] { return content_check_goes_on(control, c); });
    std::uint64_t changed = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t unchecked = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const SameSizeFile& f = same_size[i];
        using Verdict = ContentCheckOutcome::Verdict;
        switch (outcomes[i].verdict) {
            case Verdict::Same:
                ++kept;
                kept_files.add(f.relative, f.record->len);
                continue;
            case Verdict::Changed:
                ++changed;
                break;
            case Verdict::Unreadable:
                ++unreadable;
                log::warn(Target, "{} Cannot read {} to check its content ({}): downloading it again", c,
                          display(items[i].place), outcomes[i].error);
                break;
            case Verdict::NotChecked:
                ++unchecked;
                break;
        }
        downloads.push_back(f.key);
    }
    if (unchecked > 0)
        log::info(Target, "{} Download cancelled: the content of {} of {} files was not checked", c, unchecked,
                  items.size());
    log::info(Target, "{} Content check: {} files unchanged, {} changed, {} could not be read", c,
              items.size() - changed - unreadable - unchecked, changed, unreadable);
}

}  // namespace

std::expected<DownloadPlan, DownloadError> plan_download(
    const std::string& game_id, const std::string& install_dir, const LogContext& run_context,
    const std::vector<MetaFile>& files, std::vector<std::string> manifest_paths, const PlanningTiming& timing,
    const df::ControlWatch* control, const VersionChange& versions, const DownloadFolderLock* download_lock) {
    const fs::path install(install_dir);

    // Stage 4: the folder as it is.
    const LogContext list_ctx = run_context.with_operation("CheckExistingFiles");
    if (files.empty()) {
        // Comparing with an empty list would delete every file of the folder.
        log::error(Target, "{} The manifest lists no files; refusing to compare it with {}", list_ctx.text(),
                   install_dir);
        if (logger::log_collector())
            logger::send_notification("Download Error",
                                      "The game manifest lists no files. Nothing in the installation folder was "
                                      "changed. Please try again later.",
                                      "error");
        reset_installation_state(game_id);
        return std::unexpected(DownloadError::api(
            "The game manifest lists no files; nothing in the installation folder was changed. Please try again "
            "later."));
    }
    set_installation_state_value(game_id, 4, "Check for existing files 1/3");
    // Where the manifest puts its files, worked out before the folder's language files are locked.
    std::unordered_set<std::string> manifest_places;
    for (const auto& f : files)
        if (auto resolved = resolve_manifest_path(f.game_path))
            manifest_places.insert(std::move(*resolved));
    // A language switch or a game's start, in this launcher or another, must not move language files while the
    // folder is listed and cleaned: the lock is held from the listing to the end of the removal.
    FolderLockWaiting waiting;
    waiting.started = [&] {
        log::info(Target, "{} Waiting for another change of the language files in {} to finish", list_ctx.text(),
                  install_dir);
    };
    waiting.give_up = [control] { return cancelled(control); };
    auto lock = game::lock_language_folders(install, timing.language_lock, waiting);
    if (!lock && lock.error().kind == FolderLockError::Kind::GaveUp) {
        log::info(Target, "{} Download cancelled before the installation folder was checked", list_ctx.text());
        DownloadPlan plan;
        plan.folder_checked = false;
        return plan;
    }
    if (!lock) {
        const std::string error = lock.error().text();
        log::error(Target, "{} Failed to lock the language files of {}: {}", list_ctx.text(), install_dir, error);
        if (logger::log_collector())
            logger::log_critical_error(fmt::format("Failed to lock the language files: {}", error), list_ctx);
        reset_installation_state(game_id);
        return std::unexpected(DownloadError::io(error));
    }
    std::optional<FolderLock> held{std::move(*lock)};
    const auto listed_folder = folder_identity(install);
    log::info(Target, "{} Checking for existing files in {}", list_ctx.text(), install_dir);
    const std::string application_id = game::canonical_application_id_for(game_id);
    const bool classic = application_id == "zerith_classic";
    // Below it a file of the manifest's size is the manifest's only by its content, in every Download.
    const auto language_folder = game::language_folder_kept_between_changes(application_id);
    LeftAlone left_alone{files, PlayerFolders::for_application(application_id)};
    auto listing = list_files_in_directory(install, left_alone.own_folder());
    if (!listing)
        return fail_listing(game_id, list_ctx, io_error_text(listing.error()));
    left_alone.note(listing->other_installations, list_ctx);
    log::info(Target, "{} Found {} existing files in installation dir", list_ctx.text(), listing->found.size());

    // Stage 5: compare.
    const LogContext diff_ctx = run_context.with_operation("DiffFiles");
    set_installation_state_value(game_id, 5, "Check for existing files 2/3");
    log::info(Target, "{} Analyzing file differences between manifest and local files", diff_ctx.text());
    auto pairs = get_relative_and_absolute_paths(std::move(listing->found), install);
    std::erase_if(pairs, [](const auto& p) {
        return p.first.ends_with(RecordFileSuffix) || game::is_language_work_path(p.first) ||
               is_folder_lock_path(p.first);
    });
    const LauncherFileFilter filter = LauncherFileFilter::make_default();
    log::info(Target, "{} Found {} relative paths to compare", diff_ctx.text(), pairs.size());
    std::vector<std::string> local_paths;
    local_paths.reserve(pairs.size());
    const bool debug = log::enabled(log::Level::Debug);
    // The relative texts move: only the absolute paths of `pairs` are used from here on.
    for (auto& [relative, absolute] : pairs) {
        if (debug)
            log::debug(Target, "{} Local file: {} -> {}", diff_ctx.text(), relative, display(absolute));
        local_paths.push_back(std::move(relative));
    }
    replace_backslash_with_slash(manifest_paths);
    replace_backslash_with_slash(local_paths);
    const auto diff = diff_indices(manifest_paths, local_paths);
    log::info(Target, "{} Found {} differences in total", diff_ctx.text(), diff.size());

    std::unordered_map<std::string_view, const MetaFile*> by_path;
    by_path.reserve(files.size());
    std::vector<std::string> record_keys;
    record_keys.reserve(files.size());
    for (const auto& f : files)
        record_keys.push_back(with_slashes(f.game_path));
    for (std::size_t i = 0; i < files.size(); ++i)
        by_path[record_keys[i]] = &files[i];  // a later record with the same path wins

    std::vector<std::pair<std::string, fs::path>> removals;
    std::vector<std::string_view> downloads;
    std::uint64_t kept = 0;
    ExpectedFiles kept_files;
    std::uint64_t ignored = 0;
    const bool by_size_alone = versions.is_repair();
    std::vector<SameSizeFile> same_size;  // their content is checked once the language lock is let go
    std::uint64_t without_sha1 = 0;       // kept by their size although not a repair: the manifest gives no SHA-1
    std::uint64_t language_files_without_sha1 = 0;  // below `language_folder`: downloaded, as nothing tells them apart
    for (const auto& [index, kind] : diff) {
        const std::string& text = kind == DiffType::OnlyInSecond ? local_paths[index] : manifest_paths[index];
        // A file of the folder that the manifest does not list goes by the patterns alone; a record of the manifest
        // may be one the launcher needs.
        if (kind == DiffType::OnlyInSecond ? filter.should_ignore(text) : filter.should_ignore_record(text)) {
            if (debug)
                log::debug(Target, "{} Skipping ignored file: {}", diff_ctx.text(), text);
            ++ignored;
            continue;
        }
        switch (kind) {
            case DiffType::OnlyInSecond:
                removals.emplace_back(text, pairs[index].second);
                break;
            case DiffType::OnlyInFirst:
                downloads.push_back(text);
                break;
            case DiffType::InBoth: {
                const auto it = by_path.find(text);
                auto resolved = resolve_manifest_path(text);
                struct stat st {};
                if (it == by_path.end() || !resolved || ::stat((install / *resolved).c_str(), &st) != 0 ||
                    static_cast<std::uint64_t>(st.st_size) != it->second->len) {
                    downloads.push_back(text);
                } else if (language_folder && is_below_top_folder(*resolved, *language_folder)) {
                    // A language change leaves this folder as it made it, and English and Russian twins often share a
                    // size: there a file of the manifest's size is the manifest's only by its content, in every
                    // Download. The main edition's "L10N" is copied again at each launch and keeps the rule.
                    if (is_sha1_hex(it->second->hash)) {
                        same_size.push_back({text, std::move(*resolved), it->second});
                    } else {
                        downloads.push_back(text);
                        ++language_files_without_sha1;
                    }
                } else if (by_size_alone || !is_sha1_hex(it->second->hash)) {
                    ++kept;
                    kept_files.add(*resolved, it->second->len);
                    without_sha1 += by_size_alone ? 0 : 1;
                } else {
                    same_size.push_back({text, std::move(*resolved), it->second});
                }
                break;
            }
        }
    }
    left_alone.keep_player_files(removals, diff_ctx);
    if (language_files_without_sha1 > 0)
        log::info(Target,
                  "{} {} files below {} have the manifest's size but no SHA-1 in it: downloading them again, as their "
                  "size cannot tell one language from the other",
                  diff_ctx.text(), language_files_without_sha1, *language_folder);
    // The files whose content is still to be checked are counted once they are: see "Content check".
    log::info(Target, "{} Analysis complete: {} files to remove, {} files to download, {} files to skip, {} ignored",
              diff_ctx.text(), removals.size(), downloads.size(), kept, ignored);

    const LogContext remove_ctx = run_context.with_operation("RemoveExtraFiles");
    if (cancelled(control)) {
        if (!removals.empty())
            log::info(Target, "{} Download cancelled: not removing {} files not in manifest", remove_ctx.text(),
                      removals.size());
    } else {
        // Without the lock (a folder or file system that cannot keep it) a change may be working on them right now.
        if (held->held() && !game::trailing_language_work(install))
            remove_abandoned_language_work(install, remove_ctx);
        if (held->held() && classic && removals.empty())
            remove_fileless_english_backup(install, remove_ctx);
        if (!removals.empty()) {
            set_installation_state_value(game_id, 5, "Removing files not in manifest");
            remove_extra_files(install, remove_ctx, removals, left_alone);
        }
    }
    // Classic's and World of Warcraft's language changes are counted from this hold on, and told at the download's
    // end.
    std::optional<LanguageChangeWatch> language_changes;
    if (!game::launch_restores_language(application_id))
        language_changes = LanguageChangeWatch::note(install, manifest_places, download_lock, remove_ctx.text());
    // Before the content check, which reads every file of the manifest's size, and the pause, which lasts as long as
    // the player keeps the download paused: neither holds up a language switch or a game's start.
    held.reset();

    set_installation_state_value(game_id, 5, "Check for existing files 3/3");
    if (!same_size.empty() || without_sha1 > 0)
        keep_unchanged_files(install, diff_ctx, versions, language_folder.value_or(""), same_size, without_sha1,
                             control, downloads, kept, kept_files);
    settle(timing.settle_pause, control, diff_ctx);

    // Stage 6: the records to hand to the download engine.
    const LogContext prep_ctx = run_context.with_operation("PrepareFilesForDownload");
    set_installation_state_value(game_id, 6, "Reformat download paths");
    const std::unordered_set<std::string_view> wanted(downloads.begin(), downloads.end());
    std::vector<const MetaFile*> selected;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (wanted.contains(record_keys[i]))
            selected.push_back(&files[i]);
    log::info(Target, "{} Prepared {} files for download after filtering", prep_ctx.text(), selected.size());

    DownloadPlan plan;
    plan.kept_count = kept;
    plan.kept = std::move(kept_files);
    plan.folder = listed_folder;
    plan.ignored_count = ignored;
    plan.language_changes = std::move(language_changes);
    plan.prepared.reserve(selected.size());
    plan.manifest_paths = std::move(manifest_places);
    const std::string c = prep_ctx.text();
    auto refuse = [&](const MetaFile& f, std::string_view reason) {
        plan.not_downloadable.push_back({f.game_path, std::string{reason}});
    };
    for (const MetaFile* f : selected) {
        const auto resolved = resolve_manifest_path(f->game_path);
        if (!resolved) {
            switch (resolved.error()) {
                case PathRefusal::LeavesFolder:
                    log::warn(Target, "{} Refusing manifest path {}: it leaves the installation folder", c,
                              quote_debug(f->game_path));
                    refuse(*f, df::LeavesFolderReason);
                    break;
                case PathRefusal::NulByte:
                    log::warn(Target, "{} Refusing manifest path {}: it holds a NUL byte", c,
                              quote_debug(f->game_path));
                    refuse(*f, df::NulByteReason);
                    break;
                case PathRefusal::NamesAFolder:
                    log::warn(Target, "{} Not downloading manifest path {}: it names a folder, not a file", c,
                              quote_debug(f->game_path));
                    refuse(*f, df::NamesAFolderReason);
                    break;
            }
            continue;
        }
        // The record says what is installed; only the launcher writes it.
        if (*resolved == RecordFileSuffix) {
            log::warn(Target, "{} Not downloading manifest path {}: it is the installation record", c,
                      quote_debug(f->game_path));
            refuse(*f, df::RecordPathReason);
            continue;
        }
        // A file put in place under a lock's name would end that lock for every other launcher.
        if (is_folder_lock_path(*resolved)) {
            log::warn(Target, "{} Not downloading manifest path {}: it is a launcher's lock file", c,
                      quote_debug(f->game_path));
            refuse(*f, df::LockFilePathReason);
            continue;
        }
        if (!uuid_has_id_shape(f->uuid) || !f->download_id()) {
            refuse(*f, df::NoUsableIdReason);
            continue;
        }
        plan.prepared.push_back(*f);
    }
    if (!plan.not_downloadable.empty())
        log::warn(Target,
                  "{} Skipping {} manifest entries that are not downloadable via /files (missing/invalid id or "
                  "directory-like path)",
                  c, plan.not_downloadable.size());
    return plan;
}

}  // namespace qm::download
