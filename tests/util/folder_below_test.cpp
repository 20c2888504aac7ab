/*
 * Opens folders on real temporary trees, either by path with open_folder or below an already open
 * folder with open_folder_below, and checks the disk afterwards. A success is an owned descriptor,
 * which where() turns back into a path; a failure is an errno number. The two treat links
 * differently: open_folder follows the one it is given, while a link met below the base is
 * replaced by a real folder. The ownership test runs both over the same table of expected owners
 * and needs root.
 */
#include "util/folder_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Where an open folder is, read back from the descriptor.
fs::path where(const UniqueFd& fd) {
    // The kernel's link for a descriptor names the folder really reached, so a descriptor that
    // went through a symbolic link shows the target's path and not the one asked for.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()));
}

TEST(FolderBelow, CreatesWhatIsMissingAndReplacesLinksWithoutTouchingWhatTheyLeadTo) {
    test::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    test::write_file(outside / "sub" / "keep.txt", "mine");
    fs::create_directories(root / "a");
    fs::create_symlink(outside, root / "a" / "linked");
    // The target doesn't exist, so a folder made through this link would appear as
    // outside/missing, which is looked for at the end.
    fs::create_symlink(outside / "missing", root / "dangling");

    auto base = open_folder(root);
    ASSERT_TRUE(base);
    // The paths share one root and build on each other. A link stands in the middle of the first
    // and at the start of the second, the third is missing at every level, the empty path means
    // the base itself, and "a" exists already.
    for (const char* relative : {"a/linked/sub", "dangling/x", "new/deeper/still", "", "a"}) {
        auto opened = open_folder_below(base->get(), relative);
        ASSERT_TRUE(opened) << relative << ": " << opened.error();
        // This check alone can't tell a replaced link from a followed one: had "a/linked" been
        // followed, both sides would read outside/sub. The symlink_status checks after the loop
        // settle it.
        EXPECT_EQ(where(*opened), fs::canonical(root / relative)) << relative;
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a" / "linked")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "dangling")));
    EXPECT_EQ(test::read_file(outside / "sub" / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(outside / "missing"));
    EXPECT_FALSE(fs::exists(outside / "sub" / "sub"));
}

TEST(FolderBelow, RefusesWhatIsNeitherAFolderNorALink) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "a file where a folder belongs");
    auto base = open_folder(dir.path());
    ASSERT_TRUE(base);
    struct Case {
        const char* relative;
        int error;
    };
    // A regular file is refused both on the way and as the last name. Dot components are refused
    // with EINVAL wherever they stand, so a relative path can't climb out of the base.
    for (const Case& c :
         {Case{"file/x", ENOTDIR}, Case{"file", ENOTDIR}, Case{"a/../b", EINVAL}, Case{"./a", EINVAL}}) {
        auto opened = open_folder_below(base->get(), c.relative);
        ASSERT_FALSE(opened) << c.relative;
        EXPECT_EQ(opened.error(), c.error) << c.relative;
    }
    EXPECT_EQ(test::read_file(dir.path() / "file"), "a file where a folder belongs");
    // In "a/../b" a good name comes before the bad one, so the path has to be refused before its
    // first folder is made.
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(FolderBelow, OpensAChosenFolderThroughItsLinkAndCreatesItWhenAsked) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_symlink(dir.path() / "real", dir.path() / "chosen");
    auto chosen = open_folder(dir.path() / "chosen");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(where(*chosen), fs::canonical(dir.path() / "real"));

    // Both "new" and "folder" are missing. Without create that is an error, and with it the
    // ancestor has to be made too.
    EXPECT_EQ(open_folder(dir.path() / "new" / "folder").error(), ENOENT);
    EXPECT_TRUE(open_folder(dir.path() / "new" / "folder", /*create=*/true));
    EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "folder"));
}

// A launcher run as root makes the folders on a game file's way in a player's folder: each one it makes is the
// player's, as its parent is, and keeps the set-group-ID bit the system gives it below a set-group-ID folder; a folder
// of root's that stood there is left as it is, and so what is made in it.
TEST(FolderBelow, AFolderMadeAsRootTakesTheOwnerAndGroupOfTheFolderThatHoldsIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr uid_t Player = 65534;
    constexpr gid_t PlayersGroup = 65534;
    struct Case {
        const char* what;
        std::function<std::expected<UniqueFd, int>(const fs::path& players, const char* relative)> open;
    };
    const Case cases[] = {
        {"a chosen folder and its missing ancestors",
         [](const fs::path& players, const char* relative) { return open_folder(players / relative, true); }},
        {"folders below an open folder",
         [](const fs::path& players, const char* relative) {
             auto base = open_folder(players);
             // A base that failed to open is handed on as it is, so its errno reaches the
             // assertion in the loop.
             return base ? open_folder_below(base->get(), relative) : std::move(base);
         }},
    };
    struct Expected {
        const char* relative;
        uid_t uid;
        gid_t gid;
        bool set_group_id;  // where the player's folder is set-group-ID
    };
    // "roots" is made by the test and stays root's, so "roots/d" must be root's too: the owner
    // comes from the direct parent, not from the player's folder further up.
    const Expected expected[] = {{"a", Player, PlayersGroup, true},
                                 {"a/b", Player, PlayersGroup, true},
                                 {"a/b/c", Player, PlayersGroup, true},
                                 {"roots", 0, 0, false},
                                 {"roots/d", 0, 0, false}};
    for (const auto& c : cases) {
        for (const mode_t players_mode : {0755, 02775}) {
            SCOPED_TRACE(testing::Message() << c.what << ", the player's folder " << std::oct << players_mode);
            test::TempDir dir;
            const fs::path players = dir.path() / "player";
            // Made before the chown and chmod below, which touch only the player's folder, so
            // "roots" keeps root as its owner and doesn't inherit the set-group-ID bit.
            fs::create_directories(players / "roots");
            ASSERT_EQ(::chown(players.c_str(), Player, PlayersGroup), 0);
            ASSERT_EQ(::chmod(players.c_str(), players_mode), 0);

            for (const char* relative : {"a/b/c", "roots/d"}) {
                auto opened = c.open(players, relative);
                ASSERT_TRUE(opened) << relative << ": " << opened.error();
                EXPECT_EQ(where(*opened), players / relative);
            }
            for (const auto& e : expected) {
                struct stat st {};
                ASSERT_EQ(::lstat((players / e.relative).c_str(), &st), 0) << e.relative;
                EXPECT_EQ(st.st_uid, e.uid) << e.relative;
                EXPECT_EQ(st.st_gid, e.gid) << e.relative;
                // Checked in both directions: "a" must have the bit under 02775 and must not have
                // it under 0755, while "roots/d" never has it.
                EXPECT_EQ((st.st_mode & S_ISGID) != 0, e.set_group_id && (players_mode & S_ISGID) != 0) << e.relative;
                EXPECT_EQ(st.st_mode & S_ISUID, 0u) << e.relative;
            }
        }
    }
}

}  // namespace
}  // namespace qm
