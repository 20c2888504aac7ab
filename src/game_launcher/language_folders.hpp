#pragma once
// The game's language folders: the recursive folder copy and the swap of a language source folder into the client's
// "L10N" folder, used by the launch of the main edition and by the language switch.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace qm::game_launcher {

// Serialises every change of a game's language folders in this process (the launch-time swap and the switch), so
// that two of them never work on the same folders at once.
std::mutex& language_folders_mutex();

// Copies `source` into `target`: creates `target` with its parents when nothing is there, copies every file over a
// file of the same name (content and permission bits; a link is copied as the file it points to), descends into
// sub-folders (a link to a folder is not a folder here) and leaves entries that only the target holds. Stops at the
// first failure, keeping what was copied; the error is the system's text.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies one file's content and permission bits over `target` (created when missing); a link is copied as the file it
// points to. The error is the system's text.
std::expected<void, std::string> copy_file_over(const std::filesystem::path& source,
                                                const std::filesystem::path& target);

// The sub-folders of "L10N" that a language source replaces as a whole.
inline constexpr const char* ReplacedLanguageFolders[] = {"ENU", "1_enu", "components"};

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

// Makes "L10N" in `install_dir` hold what copying `source` over it, after removing "ENU", "1_enu" and "components",
// would give. The source is copied into a staging folder beside "L10N" first; only when that copy is complete are
// the old sub-folders moved out and the new ones renamed in, so a failed copy leaves "L10N" as it was. The old
// sub-folders are deleted afterwards in the background, under the lock. The caller holds language_folders_mutex().
std::expected<void, SwapError> swap_language_folders(const std::filesystem::path& install_dir,
                                                     const std::filesystem::path& source, const SwapHooks& hooks = {});

// True when something exists at the path, links followed.
bool exists_followed(const std::filesystem::path& path);

}  // namespace qm::game_launcher
