/*
 * Checks the names set aside for language work and the removal of folders that hold no files. The
 * name tests pass only strings and create nothing on disk, while the removal test builds a small
 * tree in a new temporary folder for each case and looks at what is left afterwards.
 */
#include "game/language_lock.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_home.hpp"

namespace qm::game {
namespace {

// At the top level the staging and previous folders count with everything below them, numbered or
// not, and the lock only as itself. Below "L10N" or "l10n" a dotted name ending in ".previous",
// with or without a number, counts at any depth. A leading "./" or a doubled slash changes
// nothing.
TEST(LanguageWork, TheEntriesThatADownloadsCheckLeavesAlone) {
    for (const char* owned : {".L10N.lock", ".L10N.staging", ".L10N.staging/ENU/a.dat", ".L10N.previous/ENU",
                              ".L10N.previous.12/components/ui.dat", ".L10N.staging.1", "L10N/.ENU.previous/a.dat",
                              "L10N/ENU/deep/.x.dat.previous", "L10N/ENU/.x.dat.previous.3", "l10n/.ENG.previous/t.dat",
                              "l10n/.RUS.previous.1", "./.L10N.previous/a", ".L10N.previous//a"})
        EXPECT_TRUE(is_language_work_path(owned)) << owned;
    // Near misses: a suffix that is not a dot and digits (".1a", "x"), no name between the dots
    // ("L10N/.previous"), and the right name in the wrong folder ("sub/.L10N.lock").
    for (const char* game_file :
         {"", ".L10N.lock/a", "L10N.previous/a", ".L10N.previousx", ".L10N.previous.", ".L10N.previous.1a",
          "L10N/ENU/a.dat", "L10N/.previous", "L10N/..previous", "L10N/ENU/x.previous", "L10N/.ENU.previous.x",
          "data/.ENU.previous", ".ENU.previous", "sub/.L10N.lock", "sub/.L10N.staging/a", "!LANG_RUS/.ENU.previous"})
        EXPECT_FALSE(is_language_work_path(game_file)) << game_file;
}

TEST(LanguageWork, NumberedNames) {
    EXPECT_TRUE(is_numbered_name(".L10N.previous.1", ".L10N.previous"));
    EXPECT_TRUE(is_numbered_name(".L10N.previous.205", ".L10N.previous"));
    // The bare name is not a numbered one: a dot and at least one digit must follow it, and a sign
    // as in "-1" is refused.
    EXPECT_FALSE(is_numbered_name(".L10N.previous", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previous.", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previous.-1", ".L10N.previous"));
    EXPECT_FALSE(is_numbered_name(".L10N.previousA1", ".L10N.previous"));
    EXPECT_EQ(set_aside_name("ENG"), ".ENG.previous");
}

// Only a folder that holds nothing but folders, at any depth, goes; anything else stays whole. A link is never
// followed: the empty folders outside the game that one leads to stay.
TEST(LanguageWork, AFolderWithoutFilesIsRemovedWhole) {
    namespace fs = std::filesystem;
    // `make` builds the case at `folder`, which does not exist before it runs, and may link to
    // `outside`; `found` is the answer expected for it.
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& outside)> make;
        FilelessFolder found;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, FilelessFolder::Missing},
        {"an empty folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
         FilelessFolder::Removed},
        {"only empty folders",
         [](const fs::path& f, const fs::path&) {
             fs::create_directories(f / "a" / "b"), fs::create_directories(f / "c");
         },
         FilelessFolder::Removed},
        {"a file deep down", [](const fs::path& f, const fs::path&) { test::write_file(f / "a" / "b" / "t.dat", ""); },
         FilelessFolder::HoldsFiles},
        {"a link to a folder of empty folders",
         [](const fs::path& f, const fs::path& outside) {
             // The link itself counts as something held, though it leads only to empty folders, so
             // "a" has to stay too.
             fs::create_directories(f / "a"), fs::create_directory_symlink(outside, f / "a" / "l");
         },
         FilelessFolder::HoldsFiles},
        {"a file under the name", [](const fs::path& f, const fs::path&) { test::write_file(f, ""); },
         FilelessFolder::HoldsFiles},
        {"a link to a folder of empty folders under the name",
         [](const fs::path& f, const fs::path& outside) { fs::create_directory_symlink(outside, f); },
         FilelessFolder::HoldsFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path folder = dir.path() / "ENG_BACKUP";
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(outside / "a" / "b");
        c.make(folder, outside);
        // symlink_status looks at the link and not at its target, so a link under the name counts
        // as present by itself.
        const auto before = fs::exists(fs::symlink_status(folder));
        EXPECT_EQ(remove_if_no_files(folder), c.found);
        // Still there only if it was there before and was not removed: a missing folder must not
        // be created, and one that holds files must stay.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder)), before && c.found != FilelessFolder::Removed);
        // Followed through a link, this tree would look free of files and be deleted, so its
        // deepest folder is the one checked.
        EXPECT_TRUE(fs::is_directory(outside / "a" / "b"));
    }
}

}  // namespace
}  // namespace qm::game
