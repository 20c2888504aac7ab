/*
 * Checks, when a download ends, whether its files are where they belong and whether the game's
 * language was changed meanwhile. Before the download the caller notes the folder's identity and a
 * LanguageChangeWatch; afterwards check_placement compares them with the disk, and
 * files_not_in_place turns the counts into one number. The watch trusts the marks of the
 * download's lock file first and falls back on the identities of the language folders. Files are
 * judged by kind and size, not by content.
 */
#include "download/placement.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "download/download_lock.hpp"
#include "download/log_target.hpp"
#include "game/language_lock.hpp"
#include "logger/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::download {
namespace {

// Follows symbolic links, and a failed stat counts as not in place whatever its cause.
bool in_place(const char* path, std::uint64_t size) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

// Device and inode together name a folder independently of its path, so a folder moved away and
// replaced by another at the same path gives a different identity. A missing path, a non-folder
// and a failed stat all give nullopt.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

LanguageFoldersSeen LanguageFoldersSeen::note(const std::filesystem::path& install_dir,
                                              const std::unordered_set<std::string>& manifest_paths) {
    LanguageFoldersSeen seen;
    bool some_missing = false;
    const auto add = [&](std::string_view top, const auto& subfolders) {
        for (const std::string_view sub : subfolders) {
            std::string relative{top};
            relative += '/';
            relative += sub;
            auto identity = folder_identity(install_dir / relative);
            some_missing = some_missing || !identity;
            seen.folders_.push_back({std::move(relative), identity});
        }
    };
    add(game::MainLanguageFolder, game::MainLanguageSubfolders);
    add(game::ClassicLanguageFolder, game::ClassicLanguageSubfolders);
    // Manifest paths matter only for folders that are absent now, so the walk over a large
    // manifest is skipped when all are there.
    if (some_missing)
        for (const std::string& path : manifest_paths)
            for (Seen& folder : seen.folders_)
                if (!folder.identity && path.size() > folder.relative.size() && path.starts_with(folder.relative) &&
                    path[folder.relative.size()] == '/')
                    folder.manifest_puts_files_below = true;
    return seen;
}

std::vector<std::string> LanguageFoldersSeen::changed(const std::filesystem::path& install_dir) const {
    std::vector<std::string> out;
    for (const Seen& folder : folders_) {
        const auto now = folder_identity(install_dir / folder.relative);
        // A folder that was there has changed when it is gone or has another identity. One that
        // was absent has changed when it exists now, unless the manifest puts files below it,
        // since the download itself may then have created it.
        if (folder.identity ? now != folder.identity : now && !folder.manifest_puts_files_below)
            out.push_back(folder.relative);
    }
    return out;
}

LanguageChangeWatch LanguageChangeWatch::note(const std::filesystem::path& install_dir,
                                              const std::unordered_set<std::string>& manifest_paths,
                                              const DownloadFolderLock* lock, std::string context) {
    LanguageChangeWatch watch;
    // The pointer is kept without ownership and is used again by changed(), so the lock must
    // outlive the watch.
    watch.lock_ = lock;
    watch.marks_ = lock ? lock->language_marks() : std::nullopt;
    watch.folders_ = LanguageFoldersSeen::note(install_dir, manifest_paths);
    watch.context_ = std::move(context);
    if (!watch.marks_)
        log::warn(Target,
                  "{} The download holds no lock file in {}{}: a change of the game's language while it runs is told "
                  "only by the language folders, which a change and its undo leave as they were",
                  watch.context_, utf8_lossy(install_dir.native()),
                  lock && !lock->held() ? " (" + os_error_text(lock->reason()) + ")" : std::string{});
    return watch;
}

bool LanguageChangeWatch::changed(const std::filesystem::path& install_dir) const {
    // Marks exist only if there was a lock, so `lock_` is not null here. While they can still be
    // read they decide alone: equal marks mean no change, even if a language folder was replaced.
    if (marks_) {
        if (const auto now = lock_->language_marks())
            return *now != *marks_;
        log::warn(Target,
                  "{} The download's lock file in {} was removed or replaced while it ran: a change of the game's "
                  "language is told only by the language folders",
                  context_, utf8_lossy(install_dir.native()));
    }
    const auto replaced = folders_.changed(install_dir);
    if (!replaced.empty())
        log::debug(Target, "{} Language folders replaced while the download ran: {}", context_,
                   fmt::join(replaced, ", "));
    return !replaced.empty();
}

// All paths share one buffer, each ended by a NUL, and the n-th size belongs to the n-th path.
// `relative` must therefore contain no NUL itself.
void ExpectedFiles::add(std::string_view relative, std::uint64_t size) {
    paths_.append(relative);
    paths_.push_back('\0');
    sizes_.push_back(size);
}

PlacementCheck check_placement(const std::filesystem::path& install_dir,
                               const std::optional<FolderIdentity>& started_in, const ExpectedFiles& kept,
                               const download_framework::ExpectedSizes& queued, const LanguageChangeWatch* language) {
    PlacementCheck check;
    const auto now = folder_identity(install_dir);
    // Without an identity from the start the folder cannot be recognised, which counts as another
    // folder. Nothing is then looked for, and files_not_in_place ignores the counts.
    check.same_folder = now && started_in && *now == *started_in;
    if (!check.same_folder)
        return check;
    const bool debug = log::enabled(log::Level::Debug);
    std::string path = install_dir.native();
    // One buffer serves every kept file: it is cut back to `base` and the relative path appended.
    // An empty folder path gets no slash, which would turn it into the file system's root.
    if (!path.empty() && path.back() != '/')
        path += '/';
    const std::size_t base = path.size();
    // Files below the language folders, and those of them found in place: they count only when no language change
    // ran.
    std::uint64_t in_language = 0;
    std::uint64_t kept_in_language = 0;
    std::uint64_t queued_in_language = 0;
    kept.for_each([&](std::string_view relative, std::uint64_t size) {
        const bool below = game::is_below_language_folder(relative);
        // Without a watch a language change could not be told, so files below the language folders
        // are counted apart, neither in place nor missing.
        if (below && !language) {
            ++check.kept_not_looked_at;
            return;
        }
        in_language += below ? 1 : 0;
        path.resize(base);
        path.append(relative);
        if (in_place(path.c_str(), size)) {
            kept_in_language += below ? 1 : 0;
            return;
        }
        ++check.kept_missing;
        if (debug)
            log::debug(Target, "Not in place when the download ended: {}", utf8_lossy(path));
    });
    // Restores the bare folder prefix, because queued targets are full paths and are compared with
    // it. The prefix test also guarantees that cutting `base` characters off a target is valid.
    path.resize(base);
    for (const auto& [target, size] : queued) {
        const bool below =
            target.starts_with(path) && game::is_below_language_folder(std::string_view{target}.substr(base));
        if (below && !language) {
            ++check.queued_not_looked_at;
            continue;
        }
        in_language += below ? 1 : 0;
        if (in_place(target.c_str(), size)) {
            ++check.queued_in_place;
            queued_in_language += below ? 1 : 0;
        } else if (debug) {
            log::debug(Target, "Not in place when the download ended: {}", utf8_lossy(target));
        }
    }
    // Last: a change whose first step in the folder came before any look above has left its mark by now.
    if (language) {
        check.language_changed = language->changed(install_dir);
        if (check.language_changed) {
            // Files found below the language folders no longer count, as they may belong to the
            // other language. With 4 kept files there, 3 found and 1 already counted missing,
            // adding 3 makes 4. The subtraction cannot go below zero, since each of those files
            // was also counted in queued_in_place.
            check.kept_missing += kept_in_language;
            check.queued_in_place -= queued_in_language;
            check.below_switched_language = in_language;
        }
    }
    return check;
}

// With 2 kept files missing, 10 downloaded, 7 queued in place and 1 not looked at, the answer is 2
// + (10 - 8) = 4. The minimum keeps the unsigned difference from wrapping when more queued files
// are in place than were downloaded.
std::uint64_t files_not_in_place(const PlacementCheck& check, std::uint64_t kept, std::uint64_t downloaded) {
    if (!check.same_folder)
        return kept + downloaded;
    // A queued file that was not looked for may have been downloaded: it counts as in place, never as missing.
    return check.kept_missing + (downloaded - std::min(downloaded, check.queued_in_place + check.queued_not_looked_at));
}

}  // namespace qm::download
