#pragma once
// The player's game language: the one `language` setting of all games, and the language folders of the chosen
// game's install folder when the change goes to Russian or back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace qm::game_launcher {

struct LanguageProgress {
    std::string message;
    std::int32_t percentage = 0;
};

// The start text of the latest switch (empty before the first one).
LanguageProgress language_switch_progress();

// Switches to `language` for `game_id`'s install folder and saves it in the configuration. Progress texts go to
// `app` as "language_switch_progress" (none: not sent). The error is the text for the page.
std::expected<void, std::string> set_language(const std::string& language, const std::optional<std::string>& game_id,
                                              const shell::AppHandle& app);

}  // namespace qm::game_launcher
