#pragma once
// Text helpers of the game launching module: trimming as the page's settings are trimmed (the launcher's one
// definition of white space), the two quoting forms for the programs we start, and the check of an install folder
// before any file work.
#include <expected>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace qm::game_launcher {

using qm::trim_white_space;

// A POSIX shell word that the shell passes on as exactly `text`: single quotes, with each embedded quote written
// as '\''.
std::string shell_quote(std::string_view text);

// A PowerShell single-quoted string holding exactly `text`. PowerShell ends such a string not only at ' but also at
// the typographic quotes U+2018..U+201B, so each of those is doubled too.
std::string powershell_quote(std::string_view text);

// An install folder that file work may use: set and absolute. A relative folder would be resolved against the
// process's working folder, which a launch changes, so it is refused with a text for the player.
std::expected<void, std::string> check_install_dir(std::string_view install_dir);

}  // namespace qm::game_launcher
