#pragma once
// What a language pick answers when it cannot mark a game folder's download lock file: while a process holds the file,
// and where the pick cannot tell whether one does.
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace qm::test {

// Why a look at the lock table cannot tell: it does not list the pick's own language lock.
inline constexpr const char* TableLacksOwnLock =
    "the lock table does not list the launcher's own lock on .L10N.lock in the same folder, so it may leave out "
    "others too";

inline std::string held_lock_file_text(const std::filesystem::path& file, const std::string& error) {
    return "Cannot change the language while a download of this folder runs: " + quoted(file) + " cannot be written (" +
           error + "), so the download could not be told. Pick the language again once it has ended.";
}

inline std::string unsure_lock_file_text(const std::filesystem::path& file, const std::string& error,
                                         const std::string& why, const std::string& owner = "root (uid 0)") {
    return "Cannot change the language: " + quoted(file) + " cannot be written (" + error +
           "), and whether a download of this folder holds it cannot be told (" + why +
           "). If no download of this folder runs, remove the file (its owner: " + owner +
           ") and pick the language again.";
}

}  // namespace qm::test
