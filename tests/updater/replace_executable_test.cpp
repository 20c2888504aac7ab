// The atomic replacement of the program file.
#include <sys/resource.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace qm::updater
