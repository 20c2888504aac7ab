#pragma once
// What a download reports as installed is checked on disk when it ends: the folder must still be the one the download
// started in (not one made again under its name after it was removed, nor another drive's folder standing in for an
// unmounted one), and every file the download counts as in place must be there with its size. One stat per file and
// no read: a downloaded file is never read a second time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "download_framework/progress_monitor.hpp"

namespace qm::download {

// A folder by device and inode: the same folder whatever it is called, another one once it was removed and made again.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder `folder` names now (links followed); none when nothing is there.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder);

// The folders a language change of Zerith Classic or World of Warcraft replaces by renames ("l10n/ENG", "L10N/ENU"...),
// as a download's planning left them. Nothing puts such a change right again (no launch of those games copies a
// language back), and a download's workers go on writing through folders they already opened: files of the manifest
// may end up below a renamed folder, and files of other content under their names. Every change replaces at least one
// of these folders, but a change and its undo give them their identities back, and a link to a folder that the download
// replaces by a real one looks like a change: only a run that cannot read the changes' marks goes by them
// (LanguageChangeWatch). Noted while holding the language lock.
class LanguageFoldersSeen {
public:
    // The language sub-folders of `install_dir` as they stand now. `manifest_paths`: where the manifest puts its files
    // (resolved, "/"-separated): a folder that is missing now and appears later is the download's own when the manifest
    // puts a file below it.
    static LanguageFoldersSeen note(const std::filesystem::path& install_dir,
                                    const std::unordered_set<std::string>& manifest_paths);

    // The folders ("l10n/ENG") that were replaced or went since they were noted, or that appeared though the manifest
    // puts nothing below them: a language change ran.
    std::vector<std::string> changed(const std::filesystem::path& install_dir) const;

private:
    struct Seen {
        std::string relative;
        std::optional<FolderIdentity> identity;
        bool manifest_puts_files_below = false;
    };
    std::vector<Seen> folders_;
};

class DownloadFolderLock;

// How a download of a game whose launch does not put its language back (game::launch_restores_language) tells whether
// a language change ran in its folder, in this launcher or another, between its listing and its end: by the marks the
// changes leave in its download lock file (mark_language_change). Where the run holds no lock file of its own (a file
// system that keeps no locks), or the file no longer stands under its name at the end, it can tell only by the language
// folders' identities, which a change and its undo restore and a link the download replaces fakes; its log says so.
class LanguageChangeWatch {
public:
    // Noted while the run holds the language lock, after its listing and removals. `lock`: the run's download lock,
    // which outlives the watch (none: the run holds no lock file). `context`: the run's log context text.
    static LanguageChangeWatch note(const std::filesystem::path& install_dir,
                                    const std::unordered_set<std::string>& manifest_paths,
                                    const DownloadFolderLock* lock, std::string context);

    // Whether a change ran since it was noted. Asked after every file was looked for: a change that has made its first
    // step in the folder by then left its mark before.
    bool changed(const std::filesystem::path& install_dir) const;

private:
    const DownloadFolderLock* lock_ = nullptr;
    std::optional<std::uint64_t> marks_;  // none: the run has no lock file to read them from
    LanguageFoldersSeen folders_;
    std::string context_;
};

// Files by their paths relative to a folder, with their sizes. Held in one block of text: a big game's kept files stay
// listed for a whole download.
class ExpectedFiles {
public:
    void add(std::string_view relative, std::uint64_t size);
    std::size_t size() const { return sizes_.size(); }

    template <class F>
    void for_each(F&& f) const {
        std::size_t at = 0;
        for (const std::uint64_t size : sizes_) {
            const std::size_t end = paths_.find('\0', at);
            f(std::string_view{paths_}.substr(at, end - at), size);
            at = end + 1;
        }
    }

private:
    std::string paths_;  // each path followed by a NUL, which no path holds
    std::vector<std::uint64_t> sizes_;
};

struct PlacementCheck {
    bool same_folder = false;                // the folder is still the one the download started in
    std::uint64_t kept_missing = 0;          // kept files not found with their size
    std::uint64_t queued_in_place = 0;       // queued files found with their size
    std::uint64_t kept_not_looked_at = 0;    // kept files below a language folder that were not looked for
    std::uint64_t queued_not_looked_at = 0;  // queued files below a language folder that were not looked for
    // A language change ran while the download did: the files below "L10N" or "l10n" count as missing.
    bool language_changed = false;
    std::uint64_t below_switched_language = 0;  // then: the kept and queued files below those folders
};

// Looks at `install_dir`: its identity, then (when it is still the folder `started_in` names) every kept file, by its
// path below the folder, and every queued file, by its target path. With no `language` (the main edition, whose every
// launch copies the chosen language into "L10N" again), files below the language folders ("L10N", "l10n") are not
// looked for, only counted: a language change, of this launcher or another, may rewrite them while a download runs,
// and that leaves the game whole. With `language`, they are looked for as any other, and when a language change ran
// meanwhile none of them counts as in place.
PlacementCheck check_placement(const std::filesystem::path& install_dir,
                               const std::optional<FolderIdentity>& started_in, const ExpectedFiles& kept,
                               const download_framework::ExpectedSizes& queued,
                               const LanguageChangeWatch* language = nullptr);

// Of the files a download counts as in place (the `kept` ones, and the `downloaded` ones of its queue), how many the
// check did not find: all of them when the folder is another one; else the kept ones missing and the downloaded ones
// beyond the queued files in place or not looked for. A queued file that failed, or that a cancel left, was not in
// place when the download started and is not now, so only a file that was downloaded can make up the rest.
std::uint64_t files_not_in_place(const PlacementCheck& check, std::uint64_t kept, std::uint64_t downloaded);

}  // namespace qm::download
