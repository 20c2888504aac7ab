// The atomic replacement of the program file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "updater/install.hpp"

namespace qm::updater {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(ReplaceExecutable, KeepsTheModeOfTheOldFile) {
    test::TempDir dir;
    const auto exe = test::write_file(dir.path() / "launcher", "old");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(replace_executable(exe, "new"));
    EXPECT_EQ(test::read_file(exe), "new");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceExecutable, FailuresLeaveTheOldFileAndSayWhy) {
    test::TempDir dir;
    const auto file = test::write_file(dir.path() / "file", "old");
    fs::create_directories(dir.path() / "folder-in-place");
    const auto dir_text = dir.path().string();
    struct Case {
        fs::path exe;
        std::string text;
    };
    const std::vector<Case> cases = {
        {dir.path() / "missing" / "launcher", "could not create a file next to \"" + dir_text +
                                                  "/missing/launcher\": No such file or directory (os error 2)"},
        {file / "launcher",
         "could not create a file next to \"" + dir_text + "/file/launcher\": Not a directory (os error 20)"},
        {dir.path() / "folder-in-place",
         "cannot install over \"" + dir_text + "/folder-in-place\": not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = replace_executable(c.exe, "new");
        ASSERT_FALSE(r) << c.exe;
        EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_EQ(test::read_file(file), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
}

// A write that fails half-way (here: over the file size limit) leaves the old program in place.
TEST(ReplaceExecutable, WriteFailureRemovesTheNewFile) {
    test::TempDir dir;
    const auto exe = test::write_file(dir.path() / "launcher", "old");
    const std::string big(64 * 1024, 'x');
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = replace_executable(exe, big);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("File too large (os error 27)"));
    EXPECT_THAT(r.error(), HasSubstr("could not write"));
    EXPECT_EQ(test::read_file(exe), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// An update cut off between writing the new program and its rename leaves a copy as large as the program beside it.
// The next update removes such copies of this user, and nothing else.
TEST(ReplaceExecutable, RemovesTheCopiesThatCutOffUpdatesLeft) {
    test::TempDir dir;
    const auto exe = test::write_file(dir.path() / "launcher", "old");
    const auto elsewhere = test::write_file(dir.path() / "elsewhere" / "precious", "keep me");
    for (const char* name : {".launcher.update-a1B2c3", ".launcher.update-ZZZZZZ", ".launcher.update-000000"})
        test::write_file(dir.path() / name, "a cut-off update");
    const std::vector<std::string> kept_names = {
        ".launcher.update-a1B2c",    // not a name the updater makes
        ".launcher.update-a1B2c3d",  //
        ".launcher.update-a1B2c!",   //
        ".other.update-a1B2c3",      // the copy of another program
        "launcher.update-a1B2c3",    //
        ".launcher.update-Link01",   // a link: neither it nor what it leads to
        ".launcher.update-Folder",   // not a file
        ".launcher.update-Busy01",   // the copy of an update still at work
        ".launcher.update-Other1",   // another user's
    };
    for (const auto& name : kept_names)
        test::write_file(dir.path() / name, "not a stale copy of this user");
    fs::remove(dir.path() / ".launcher.update-Link01");
    fs::create_symlink(elsewhere, dir.path() / ".launcher.update-Link01");
    fs::remove(dir.path() / ".launcher.update-Folder");
    fs::create_directories(dir.path() / ".launcher.update-Folder");
    const int busy = ::open((dir.path() / ".launcher.update-Busy01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir.path() / ".launcher.update-Other1").c_str(), 65534, 65534), 0);
    }

    ASSERT_TRUE(replace_executable(exe, "new"));
    ::close(busy);
    EXPECT_EQ(test::read_file(exe), "new");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::vector<std::string> expected = kept_names;
    expected.insert(expected.end(), {"launcher", "elsewhere"});
    if (!root)  // this user's own then
        std::erase(expected, ".launcher.update-Other1");
    std::ranges::sort(names);
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(test::read_file(elsewhere), "keep me");
}

}  // namespace
}  // namespace qm::updater
