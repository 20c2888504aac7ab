#include "game/language_lock.hpp"

#include <gtest/gtest.h>

namespace qm::game {
namespace {

TEST(LanguageWork, TheEntriesThatADownloadsCheckLeavesAlone) {
    for (const char* owned : {".L10N.lock", ".L10N.staging", ".L10N.staging/ENU/a.dat", ".L10N.previous/ENU",
                              ".L10N.previous.12/components/ui.dat", ".L10N.staging.1", "L10N/.ENU.previous/a.dat",
                              "L10N/ENU/deep/.x.dat.previous", "L10N/ENU/.x.dat.previous.3", "l10n/.ENG.previous/t.dat",
                              "l10n/.RUS.previous.1", "./.L10N.previous/a", ".L10N.previous//a"})
        EXPECT_TRUE(is_language_work_path(owned)) << owned;
    for (const char* game_file :
         {"", ".L10N.lock/a", "L10N.previous/a", ".L10N.previousx", ".L10N.previous.", ".L10N.previous.1a",
          "L10N/ENU/a.dat", "L10N/.previous", "L10N/..previous", "L10N/ENU/x.previous", "L10N/.ENU.previous.x",
          "data/.ENU.previous", ".ENU.previous", "sub/.L10N.lock", "sub/.L10N.staging/a", "!LANG_RUS/.ENU.previous"})
        EXPECT_FALSE(is_language_work_path(game_file)) << game_file;
}

TEST(LanguageWork, NumberedNames) {
    EXPECT_TRUE(is_numbered_name(".L10N.previous.1", ".L10N.previous"));
    EXPECT_TRUE(is_numbered_name(".L10N.previous.205", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previous", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previous.", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previous.-1", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previousA1", ".L10N.previous"));
    EXPECT_EQ(set_aside_name("ENG"), ".ENG.previous");
}

}  // namespace
}  // namespace qm::game
