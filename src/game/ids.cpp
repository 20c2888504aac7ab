/*
 * Maps the many spellings of a game id to the two canonical ids, one for the application and one
 * for the page. Both public functions go through the same lookup and differ only in the column
 * they return, so their answers always describe the same edition.
 */
#include "game/ids.hpp"

#include <array>

#include "game/white_space.hpp"

namespace qm::game {
namespace {

struct Alias {
    std::string_view alias;
    std::string_view application_id;
    std::string_view game_id;
};

// The single-"s" spellings are accepted on purpose: older pages sent them.
constexpr std::array<Alias, 12> Aliases{{
    {"zerith", "zerithmain", "zerith"},
    {"zerithmain", "zerithmain", "zerith"},
    {"zerith_main", "zerithmain", "zerith"},
    {"zerithclasic", "zerith_classic", "zerith_classic"},
    {"zerithclassic", "zerith_classic", "zerith_classic"},
    {"zerith-clasic", "zerith_classic", "zerith_classic"},
    {"zerith_classic", "zerith_classic", "zerith_classic"},
    {"zerith-classic", "zerith_classic", "zerith_classic"},
    {"wow", "wow", "wow"},
    {"wow_retail", "wow", "wow"},
    {"wowclassic", "wow", "wow"},
    {"worldofwarcraft", "wow", "wow"},
}};

// Its empty alias is never compared, since this entry stands outside the table.
constexpr Alias MainEdition{"", "zerithmain", "zerith"};

// Returns a reference to constant static data, so it stays valid after the call. For example,
// "WoW_Retail" folds to "wow_retail" and gives "wow" in both columns.
const Alias& lookup(const std::optional<std::string>& id) {
    std::string key{trim_white_space(id ? std::string_view{*id} : std::string_view{})};
    // Only ASCII capitals fold; a capital outside ASCII matches no alias.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& a : Aliases)
        if (a.alias == key)
            return a;
    // An absent or empty id also ends here, because no alias in the table is empty.
    return MainEdition;
}

}  // namespace

std::string canonical_application_id_for(const std::optional<std::string>& id) {
    return std::string{lookup(id).application_id};
}

std::string canonical_frontend_game_id_for(const std::optional<std::string>& id) {
    return std::string{lookup(id).game_id};
}

}  // namespace qm::game
