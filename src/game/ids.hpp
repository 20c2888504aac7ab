#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::game {

// "zerithmain", "zerith_classic" or "wow"; anything unrecognised is the main edition.
std::string canonical_application_id_for(const std::optional<std::string>& id);
// "zerith", "zerith_classic" or "wow"; anything unrecognised is the main edition.
std::string canonical_frontend_game_id_for(const std::optional<std::string>& id);

}  // namespace qm::game
