// The temporary folder that every test program works in (support/temp_root.hpp): a run leaves nothing behind, death
// tests included, and no child takes the folder away from the program that made it.
#include "support/temp_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

constexpr const char* OuterVar = "QM_TEMP_ROOT_OUTER";

std::filesystem::path tmpdir() {
    const char* dir = std::getenv("TMPDIR");
    return dir ? std::filesystem::path{dir} : std::filesystem::path{};
}

TEST(TempRoot, TheProgramWorksBelowAFolderOfItsOwnOpenToAllAsTmpIs) {
    const auto root = tmpdir();
    EXPECT_TRUE(root.filename().string().starts_with("qm-run-")) << root;
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0) << root;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    const TempDir dir;
    EXPECT_EQ(dir.path().parent_path(), root);
}

// A child forked from a test (a death test's child in the "fast" style, a test's own fork) that ends through exit()
// runs the program's exit handlers: the folder is still the parent's.
TEST(TempRoot, AForkedChildThatExitsLeavesTheFolderToItsParent) {
    const auto root = tmpdir();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        write_file(root / "from-the-child", "x");
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(root / "from-the-child"));
    std::filesystem::remove(root / "from-the-child");
}

// This program run again below a folder of the test's: a death test whose child makes a temporary home and ends with
// _Exit, as the fixtures of such tests do. Once the program has ended, the folder is empty.
TEST(TempRoot, ADeathTestsChildLeavesNothingBehind) {
    const TempDir outer;
    auto ran = process::run({.program = "/proc/self/exe",
                             .args = {"--gtest_filter=TempRootChild.DeathTestWithATemporaryHome"},
                             .in = process::Stdio::Null,
                             .out = process::Stdio::Pipe,
                             .err = process::Stdio::Pipe,
                             .extra_env = {{"TMPDIR", outer.path().string()}, {OuterVar, outer.path().string()}}},
                            SafetyLimit);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->status.success()) << ran->status.text() << "\n" << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{outer.path()})
        left.push_back(entry.path().lexically_relative(outer.path()).string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

TEST(TempRootChild, DeathTestWithATemporaryHome) {
    const char* outer = std::getenv(OuterVar);
    if (!outer)
        GTEST_SKIP() << "run by TempRoot.ADeathTestsChildLeavesNothingBehind";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const TempHome home;
            write_file(home.home() / ".config/settings", "x");
            // The child runs the program again, which makes its own folder inside the parent's.
            const bool nested = tmpdir().parent_path().parent_path() == outer && home.home().parent_path() == tmpdir();
            std::_Exit(nested ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::test
