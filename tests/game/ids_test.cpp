/*
 * Runs a table of spellings through the two id functions, one giving the application id and the
 * other the frontend game id, then feeds each function's results into both to show that ids
 * already in canonical form stay stable. The last test covers the white space helpers directly,
 * with ASCII and Unicode spaces and with a byte that is not UTF-8.
 */
#include "game/ids.hpp"

#include <gtest/gtest.h>

#include "game/white_space.hpp"

namespace qm::game {
namespace {

// The two expected ids differ only for the main edition, "zerithmain" against "zerith". An absent
// input is a case of its own beside the empty string, and both fall back to the main edition.
struct IdCase {
    std::optional<std::string> input;
    std::string application_id;
    std::string game_id;
};

TEST(GameIds, AliasesFoldAsciiCaseAndTrimUnicodeWhiteSpace) {
    const std::vector<IdCase> cases = {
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
        // Case and surrounding white space, including the non-ASCII kinds.
        {" WOW ", "wow", "wow"},
        {"WorldOfWarcraft", "wow", "wow"},
        {"Zerith_Classic", "zerith_classic", "zerith_classic"},
        {"ZERITH-CLASSIC", "zerith_classic", "zerith_classic"},
        {"zerithClasic", "zerith_classic", "zerith_classic"},
        {"\t\u00a0wow\u3000\n", "wow", "wow"},
        {"\u2028zerith_classic\u200a", "zerith_classic", "zerith_classic"},
        // Not aliases: the main edition.
        {"zerith_clasic", "zerithmain", "zerith"},
        {"zerith classic", "zerithmain", "zerith"},
        {"zerith-main", "zerithmain", "zerith"},
        {"world of warcraft", "zerithmain", "zerith"},
        {"wow-classic", "zerithmain", "zerith"},
        {"", "zerithmain", "zerith"},
        {"\t\u00a0", "zerithmain", "zerith"},
        {std::nullopt, "zerithmain", "zerith"},
        // Only ASCII capitals fold: a capital outside ASCII (here Cyrillic О) matches nothing.
        {"W\u041eW", "zerithmain", "zerith"},
        // U+200B (zero width space) is not white space, so it is not trimmed.
        {"\u200bwow", "zerithmain", "zerith"},
        {"wow\xff", "zerithmain", "zerith"},
    };
    for (const auto& c : cases) {
        // The quotes keep leading and trailing white space visible in a failure message, and
        // "none" tells an absent input from an empty one.
        const std::string shown = c.input ? "\"" + *c.input + "\"" : "none";
        // Copied before the calls, so the last check can tell whether either of them trimmed or
        // folded the caller's string in place.
        const auto before = c.input;
        EXPECT_EQ(canonical_application_id_for(c.input), c.application_id) << shown;
        EXPECT_EQ(canonical_frontend_game_id_for(c.input), c.game_id) << shown;
        EXPECT_EQ(c.input, before) << "input changed: " << shown;
    }
}

TEST(GameIds, EachFunctionMapsTheOthersCanonicalIdsAndIsIdempotent) {
    // "other" is no alias, so it takes the fallback through the same round: it gives "zerithmain"
    // and "zerith", and each of those must map to the same pair again.
    for (const char* id : {"zerith", "zerithmain", "zerith_classic", "wow", "other"}) {
        const auto app = canonical_application_id_for(std::string{id});
        const auto game = canonical_frontend_game_id_for(std::string{id});
        EXPECT_EQ(canonical_application_id_for(app), app);
        EXPECT_EQ(canonical_frontend_game_id_for(game), game);
        EXPECT_EQ(canonical_application_id_for(game), app);
        EXPECT_EQ(canonical_frontend_game_id_for(app), game);
    }
}

TEST(WhiteSpace, TrimsOnlyWhiteSpaceAtTheEnds) {
    EXPECT_EQ(trim_white_space("  a b  "), "a b");
    EXPECT_EQ(trim_white_space("\u00a0\u2003x\u205f"), "x");
    // A lone 0xFF byte is not valid UTF-8. Trimming has to stop at it and keep it, while the
    // spaces on both sides still go.
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\v\f\u0085\u1680\u202f"));
    EXPECT_FALSE(is_blank(" \u200b "));
}

}  // namespace
}  // namespace qm::game
