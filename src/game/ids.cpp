#include "game/ids.hpp"

namespace qm::game {

// Minimal mapping until the alias table lands.
std::string canonical_application_id_for(const std::optional<std::string>& id) {
    if (id == "zerith_classic")
        return "zerith_classic";
    if (id == "wow")
        return "wow";
    return "zerithmain";
}

std::string canonical_frontend_game_id_for(const std::optional<std::string>& id) {
    if (id == "zerith_classic")
        return "zerith_classic";
    if (id == "wow")
        return "wow";
    return "zerith";
}

}  // namespace qm::game
