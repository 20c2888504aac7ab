#include "util/folder_below.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Where an open folder is, read back from the descriptor.
fs::path where(const UniqueFd& fd) {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()));
}

TEST(FolderBelow, CreatesWhatIsMissingAndReplacesLinksWithoutTouchingWhatTheyLeadTo) {
    test::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    test::write_file(outside / "sub" / "keep.txt", "mine");
    fs::create_directories(root / "a");
    fs::create_symlink(outside, root / "a" / "linked");
    fs::create_symlink(outside / "missing", root / "dangling");

    auto base = open_folder(root);
    ASSERT_TRUE(base);
    for (const char* relative : {"a/linked/sub", "dangling/x", "new/deeper/still", "", "a"}) {
        auto opened = open_folder_below(base->get(), relative);
        ASSERT_TRUE(opened) << relative << ": " << opened.error();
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
    for (const Case& c :
         {Case{"file/x", ENOTDIR}, Case{"file", ENOTDIR}, Case{"a/../b", EINVAL}, Case{"./a", EINVAL}}) {
        auto opened = open_folder_below(base->get(), c.relative);
        ASSERT_FALSE(opened) << c.relative;
        EXPECT_EQ(opened.error(), c.error) << c.relative;
    }
    EXPECT_EQ(test::read_file(dir.path() / "file"), "a file where a folder belongs");
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(FolderBelow, OpensAChosenFolderThroughItsLinkAndCreatesItWhenAsked) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_symlink(dir.path() / "real", dir.path() / "chosen");
    auto chosen = open_folder(dir.path() / "chosen");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(where(*chosen), fs::canonical(dir.path() / "real"));

    EXPECT_EQ(open_folder(dir.path() / "new" / "folder").error(), ENOENT);
    EXPECT_TRUE(open_folder(dir.path() / "new" / "folder", /*create=*/true));
    EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "folder"));
}

}  // namespace
}  // namespace qm
