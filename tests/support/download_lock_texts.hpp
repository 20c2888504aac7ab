#pragma once
// What a language pick answers when it cannot be kept apart from a download of its game folder: while a process holds
// the folder's download lock file that the pick cannot mark, where the pick cannot tell whether one does, and where it
// cannot hold the folder's language lock.
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace qm::test {

// Why a pick cannot tell whether a download holds a lock file that it can neither write nor read.
inline constexpr const char* CannotBeRead = "it cannot be read either: Permission denied (os error 13)";

// What the player is told to do about a file of `owner` that only its removal clears, once `when`: in a folder where
// the player may not remove it (one the player may not write, a sticky one), its owner or an administrator does.
inline std::string removal_advice(const std::string& when, const std::string& owner, bool only_they_may_remove) {
    if (only_they_may_remove)
        return when + ", its owner (" + owner +
               ") or an administrator may remove the file; then pick the language again.";
    return when + ", remove the file (its owner: " + owner + ") and pick the language again.";
}

inline std::string held_lock_file_text(const std::filesystem::path& file, const std::string& error) {
    return "Cannot change the language while a download of this folder runs: " + quoted(file) + " cannot be written (" +
           error + "), so the download could not be told. Pick the language again once it has ended.";
}

inline std::string unsure_lock_file_text(const std::filesystem::path& file, const std::string& error,
                                         const std::string& why = CannotBeRead,
                                         const std::string& owner = "root (uid 0)", bool only_they_may_remove = false) {
    return "Cannot change the language: " + quoted(file) + " cannot be written (" + error +
           "), and whether a download of this folder holds it cannot be told (" + why + "). " +
           removal_advice("If no download of this folder runs", owner, only_they_may_remove);
}

inline constexpr const char* KeptApart =
    "so the change could not be kept apart from a download of this folder that starts or counts meanwhile";

// The language lock `file` stands but cannot be opened.
inline std::string foreign_language_lock_text(const std::filesystem::path& file, const std::string& error,
                                              const std::string& owner = "root (uid 0)",
                                              bool only_they_may_remove = false) {
    return "Cannot change the language: the language files' lock " + quoted(file) + " cannot be opened (" + error +
           "), " + KeptApart + ". " +
           removal_advice("If no launcher works in this folder", owner, only_they_may_remove);
}

// The game folder `folder` cannot hold the language lock.
inline std::string no_language_lock_text(const std::filesystem::path& folder, const std::string& reason) {
    return "Cannot change the language: the game folder " + quoted(folder) +
           " cannot hold the language files' lock .L10N.lock (" + reason + "), " + KeptApart + ".";
}

}  // namespace qm::test
