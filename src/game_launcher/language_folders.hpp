#pragma once
// The game's language folders: the recursive folder copy and the swap of a language source folder into the client's
// "L10N" folder, used by the launch of the main edition and by the language switch.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/folder_lock.hpp"

namespace qm::game_launcher {

// Copies `source` into `target`: creates `target` with its parents when nothing is there, copies every file over a
// file of the same name (content and the nine permission bits, into a new file that replaces the one standing there;
// a link is copied as the file it points to), descends into sub-folders (a link to a folder is not a folder here) and
// leaves entries that only the target holds. Entries go in name order. Only regular files are copied, and of each no
// more than it held when it was opened: a named pipe, device or socket (or a link to one) stops the copy at once, as
// does anything but a regular file under a target name (never followed when it is a link). Stops at the first failure,
// keeping what was copied; the error is the system's text, or the entry's quoted path and its kind
// ("\"/g/!LANG_RUS/ENU/x\": not a regular file (a named pipe)").
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);

struct SwapError {
    enum class Kind { Copy, Remove } kind;
    std::string folder;  // Remove: the name of the sub-folder that could not be taken away
    std::string text;    // the system's text
};

struct SwapHooks {
    std::function<void()> before_copy;      // the copy of the source is about to start
    std::function<void()> before_removals;  // the old sub-folders are about to go
    std::function<void(const std::string& name, const std::filesystem::path& path)> before_removal;
};

// A failed step of the folder work: the system's error number, or a text of its own (an entry that is not a regular
// file, named with its kind).
struct FolderFailure {
    int error = 0;
    std::string text;
    FolderFailure(int error_number = 0) : error(error_number) {}  // implicit: an error number is a failure
    static FolderFailure with_text(std::string text) {
        FolderFailure f;
        f.text = std::move(text);
        return f;
    }
    explicit operator bool() const { return error != 0 || !text.empty(); }
    std::string display() const;
};

// Renames inside a game's language folders that can be taken back. Nothing is deleted while the change runs: what
// is replaced is set aside, a failure puts every entry back where it stood (newest change first), and what was set
// aside is deleted only once the new files stand complete. Renames never replace what stands at their target.
class FolderMoves {
public:
    FolderMoves() = default;
    FolderMoves(const FolderMoves&) = delete;
    FolderMoves& operator=(const FolderMoves&) = delete;

    // Renames `from` to `to`. Across file systems the entry is copied instead (its source stays, and the copy is
    // what a roll-back removes). The error is the system's text.
    std::expected<void, std::string> move(const std::filesystem::path& from, const std::filesystem::path& to);
    // Moves `path` out of the way to `aside` (its folder is created), or to a free name beside it when that name is
    // taken; to a hidden name beside `path` when `aside` lies on another file system.
    std::expected<void, std::string> set_aside(const std::filesystem::path& path, const std::filesystem::path& aside);
    // The same two, answering the failure (false for success).
    FolderFailure move_entry(const std::filesystem::path& from, const std::filesystem::path& to);
    FolderFailure set_aside_entry(const std::filesystem::path& path, const std::filesystem::path& aside);

    struct Stranded {
        std::filesystem::path original;  // where it stood
        std::filesystem::path now;       // where it is now
        std::string error;
    };
    // Takes every change back, newest first; answers the entries that could not be put back (they stay where the
    // change left them).
    std::vector<Stranded> roll_back();
    // Ends the change: answers what was set aside, for the caller to delete.
    std::vector<std::filesystem::path> finish();

private:
    struct Change {
        std::filesystem::path from, to;
        bool copied = false;
    };
    std::vector<Change> changes_;
    std::vector<std::filesystem::path> aside_;
};

// Deletes what a change set aside; answers what could not be deleted.
std::vector<FolderMoves::Stranded> discard_aside(const std::vector<std::filesystem::path>& aside);

// Makes "L10N" in `install_dir` hold what copying `source` over it, after removing "ENU", "1_enu" and "components",
// would give. The source is copied into a staging folder beside "L10N" first; only when that copy is complete are
// the old sub-folders and the files to be replaced set aside and the new ones renamed in, so a failure at any step
// leaves "L10N" as it was. The old files are deleted afterwards in the background, under the lock; what cannot be
// deleted is named in a warning. A left-over of an earlier swap that cannot be deleted is set aside under a free name
// (with a warning), so it never stops this swap or a later one. `lock` is the game folder's language lock, which the
// caller took (game::lock_language_folders) and holds until the swap has answered.
std::expected<void, SwapError> swap_language_folders(const FolderLock& lock, const std::filesystem::path& install_dir,
                                                     const std::filesystem::path& source, const SwapHooks& hooks = {});

// True when something exists at the path, links followed.
bool exists_followed(const std::filesystem::path& path);

}  // namespace qm::game_launcher
