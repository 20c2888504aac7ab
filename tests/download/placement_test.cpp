#include "download/placement.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::download
