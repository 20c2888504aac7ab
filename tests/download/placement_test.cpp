#include "download/placement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "download/download_lock.hpp"
#include "game/language_lock.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;

TEST(Placement, FilesAreLookedForByPathAndSizeInTheFolderTheDownloadStartedIn) {
    test::TempDir root;
    const fs::path game = root.path() / "game";
    test::write_file(game / "a.bin", "abc");
    test::write_file(game / "sub/b.bin", "much too long");  // another size
    test::write_file(game / "c.bin", "cccc");
    ExpectedFiles kept;
    kept.add("a.bin", 3);
    kept.add("sub/b.bin", 2);
    const download_framework::ExpectedSizes queued = {{(game / "c.bin").string(), 4}, {(game / "d.bin").string(), 1}};
    const auto started_in = folder_identity(game);
    ASSERT_TRUE(started_in);

    // By another name (a link, a trailing separator) it is the same folder.
    fs::create_directory_symlink(game, root.path() / "link");
    for (const fs::path& name : {game, root.path() / "link", fs::path{game.string() + "/"}}) {
        const PlacementCheck check = check_placement(name, started_in, kept, queued);
        EXPECT_TRUE(check.same_folder) << name;
        EXPECT_EQ(check.kept_missing, 1u) << name;
        EXPECT_EQ(check.queued_in_place, 1u) << name;
        // Two files downloaded: one of them stands in place (d.bin may never have come).
        EXPECT_EQ(files_not_in_place(check, 2, 2), 2u) << name;
        EXPECT_EQ(files_not_in_place(check, 2, 1), 1u) << name;
    }

    // Removed and made again with the same files, it is another folder: none of them counts.
    const fs::path aside = root.path() / "aside";
    fs::rename(game, aside);
    fs::create_directory(game);
    fs::copy(aside, game, fs::copy_options::recursive);
    const PlacementCheck again = check_placement(game, started_in, kept, queued);
    EXPECT_FALSE(again.same_folder);
    EXPECT_EQ(files_not_in_place(again, 2, 2), 4u);
    fs::remove_all(game);
    EXPECT_FALSE(check_placement(game, started_in, kept, queued).same_folder);
}

// A language change may rewrite the client's language folders while a download runs: below them nothing is looked for,
// and a queued file there counts as in place. Only the two folders at the top, spelt as the language work spells them,
// are left out; a folder that was replaced still loses every file.
TEST(Placement, NothingBelowTheLanguageFoldersIsLookedFor) {
    test::TempDir root;
    const fs::path game = root.path() / "game";
    struct Entry {
        std::string relative;
        bool queued;
        bool in_place;  // written with its size; else absent (removed, renamed or never come)
    };
    const Entry entries[] = {
        {"a.bin", false, true},
        {"L10N/ENU/ui.txt", false, false},       // the switch copied the other language's file over it
        {"L10N/1_enu/fonts.txt", false, false},  // the switch removed its folder
        {"l10n/ENG/x.txt", false, false},        // the classic switch renamed its folder
        {"data/L10N/y.bin", false, false},       // not the client's language folder
        {"l10N/z.bin", false, false},            // another spelling: another folder
        {"L10N", false, false},                  // the folder's own name: nothing below it
        {"c.bin", true, true},
        {"d.bin", true, false},
        {"L10N/ENU/new.txt", true, false},
    };
    ExpectedFiles kept;
    download_framework::ExpectedSizes queued;
    for (const auto& e : entries) {
        if (e.in_place)
            test::write_file(game / e.relative, "1234");
        if (e.queued)
            queued[(game / e.relative).string()] = 4;
        else
            kept.add(e.relative, 4);
    }
    test::write_file(game / "L10N/ENU/ui.txt", "the other language");
    const auto started_in = folder_identity(game);
    const PlacementCheck check = check_placement(game, started_in, kept, queued);
    EXPECT_TRUE(check.same_folder);
    EXPECT_EQ(check.kept_missing, 3u);
    EXPECT_EQ(check.kept_not_looked_at, 3u);
    EXPECT_EQ(check.queued_in_place, 1u);
    EXPECT_EQ(check.queued_not_looked_at, 1u);

    // Of the queued files, `downloaded` were downloaded: only those beyond the ones in place or not looked for are
    // missing, on top of the kept ones.
    const struct {
        std::uint64_t downloaded;
        std::uint64_t not_in_place;
    } cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(files_not_in_place(check, kept.size(), c.downloaded), c.not_in_place) << c.downloaded;

    const fs::path aside = root.path() / "aside";
    fs::rename(game, aside);
    fs::copy(aside, game, fs::copy_options::recursive);
    const PlacementCheck replaced = check_placement(game, started_in, kept, queued);
    EXPECT_FALSE(replaced.same_folder);
    EXPECT_EQ(files_not_in_place(replaced, kept.size(), 3), kept.size() + 3);
}

// Zerith Classic and World of Warcraft: no launch copies a language back into their language folders, so the files
// below them are looked for as any other, and once a language change ran (it marks the download's lock file before its
// first rename) none of them counts as in place, whatever its size. Where the run holds no lock file it goes by the
// language folders' identities, which every change alters but a change and its undo restore, and a link the download
// replaces alters too.
TEST(Placement, AClassicOrWorldOfWarcraftLanguageChangeLeavesNothingBelowTheLanguageFoldersInPlace) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> before;  // the folder as the listing finds it
        std::function<void(const fs::path&)> change;
        int marks;  // language changes that ran
        bool by_folders;
        std::uint64_t kept_missing;  // when a change is told
        std::uint64_t queued_in_place;
    };
    const auto move = [](const fs::path& game, const char* from, const char* to) {
        fs::rename(game / from, game / to);
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"nothing changed", nothing, nothing, 0, false, 0, 0},
        {"the download made a folder the manifest puts a file in", nothing,
         [](const fs::path& g) { test::write_file(g / "L10N/components/c.txt", "1234"); }, 0, false, 0, 1},
        {"Classic's switch to Russian", nothing,
         [&](const fs::path& g) {
             move(g, "l10n/ENG", "l10n/ENG_BACKUP");
             move(g, "l10n/RUS", "l10n/ENG");
         },
         // l10n/RUS/x.txt is gone; l10n/ENG/x.txt (the Russian file now) and L10N/ENU/u.txt stand with their sizes.
         1, true, 3, 0},
        {"Classic's switch to Russian and back", nothing,
         [&](const fs::path& g) {
             move(g, "l10n/ENG", "l10n/ENG_BACKUP");
             move(g, "l10n/RUS", "l10n/ENG");
             move(g, "l10n/ENG", "l10n/RUS");
             move(g, "l10n/ENG_BACKUP", "l10n/ENG");
         },
         2, false, 3, 0},
        {"the main layout's swap", nothing,
         [&](const fs::path& g) {
             move(g, "L10N/ENU", ".L10N.previous");
             test::write_file(g / "L10N/ENU/u.txt", "abcd");
         },
         1, true, 3, 0},
        {"a language folder taken away", nothing, [](const fs::path& g) { fs::remove_all(g / "l10n/RUS"); }, 1, true, 3,
         0},
        {"a link to a folder that the download replaced by a real one",
         [](const fs::path& g) {
             fs::rename(g / "l10n/RUS", g.parent_path() / "elsewhere");
             fs::create_directory_symlink(g.parent_path() / "elsewhere", g / "l10n/RUS");
         },
         [](const fs::path& g) {
             fs::remove(g / "l10n/RUS");
             test::write_file(g / "l10n/RUS/x.txt", "1234");
         },
         0, true, 3, 0},
    };
    for (const Case& c : cases)
        for (const bool with_lock_file : {true, false}) {
            SCOPED_TRACE(std::string{c.what} + (with_lock_file ? ", told by marks" : ", told by the folders"));
            test::TempDir root;
            const fs::path game = root.path() / "game";
            ExpectedFiles kept;
            for (const char* relative : {"a.bin", "l10n/ENG/x.txt", "l10n/RUS/x.txt", "L10N/ENU/u.txt"}) {
                test::write_file(game / relative, "1234");
                kept.add(relative, 4);
            }
            c.before(game);
            const download_framework::ExpectedSizes queued = {{(game / "L10N/components/c.txt").string(), 4}};
            const std::unordered_set<std::string> manifest = {"a.bin", "l10n/ENG/x.txt", "l10n/RUS/x.txt",
                                                              "L10N/ENU/u.txt", "L10N/components/c.txt"};
            const auto started_in = folder_identity(game);
            // A change marks under the folder's language lock.
            const auto mark = [&] {
                const auto language_lock = game::lock_language_folders(game, game::language_lock_timing());
                return language_lock && mark_language_change(game, *language_lock);
            };
            std::optional<DownloadFolderLock> lock;
            if (with_lock_file) {
                auto taken = DownloadFolderLock::take(game, test::SafetyLimit);
                ASSERT_TRUE(taken && taken->held());
                lock.emplace(std::move(*taken));
                ASSERT_TRUE(mark());  // a change before the listing is no change of this run
            }
            const auto watch = LanguageChangeWatch::note(game, manifest, lock ? &*lock : nullptr, "[test]");
            for (int n = 0; n < c.marks; ++n)
                ASSERT_TRUE(mark());
            c.change(game);
            const bool told = with_lock_file ? c.marks > 0 : c.by_folders;
            const PlacementCheck check = check_placement(game, started_in, kept, queued, &watch);
            EXPECT_EQ(check.language_changed, told);
            EXPECT_EQ(check.kept_missing, told ? c.kept_missing : 0u);
            EXPECT_EQ(check.queued_in_place, told ? 0u : c.queued_in_place);
            // Every file below the language folders, the queued one that never came included.
            EXPECT_EQ(check.below_switched_language, told ? 4u : 0u);
            EXPECT_EQ(check.kept_not_looked_at + check.queued_not_looked_at, 0u);
            // The main edition's check leaves the same folders alone.
            const PlacementCheck main = check_placement(game, started_in, kept, queued);
            EXPECT_EQ(main.kept_missing, 0u);
            EXPECT_EQ(main.kept_not_looked_at, 3u);
        }
}

}  // namespace
}  // namespace qm::download
