// The download lock of a game folder: another launcher's holder refuses a download at once, while this launcher's
// own download, which holds it for a moment after its game's state was reset, is waited for, under any name of the
// folder.
#include "download/download_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "support/eventually.hpp"
#include "support/other_process_lock.hpp"
#include "support/temp_home.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;

TEST(DownloadFolderLock, AnotherLaunchersHolderRefusesAtOnce) {
    test::TempDir dir;
    const fs::path file = dir.path() / DownloadLockName;
    test::OtherProcessLock other{file};

    // The wait for this launcher's own download is not a wait for another launcher.
    auto refused = DownloadFolderLock::take(dir.path(), test::SafetyLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FolderLockError::Kind::StillHeld);

    other.let_go();
    auto taken = DownloadFolderLock::take(dir.path(), test::SafetyLimit);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->held());
}

TEST(DownloadFolderLock, ThisLaunchersDownloadIsWaitedForUnderAnyNameOfTheFolder) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "game";
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, dir.path() / "link");
    for (const fs::path& second_name : {folder, dir.path() / "link", folder / ""}) {
        SCOPED_TRACE(second_name);
        auto first = DownloadFolderLock::take(folder, test::SafetyLimit);
        ASSERT_TRUE(first && first->held());
        std::optional<DownloadFolderLock> ending{std::move(*first)};
        auto second =
            std::async(std::launch::async, [&] { return DownloadFolderLock::take(second_name, test::SafetyLimit); });
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
        ending.reset();
        auto taken = second.get();
        ASSERT_TRUE(taken);
        EXPECT_TRUE(taken->held());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / DownloadLockName)));
}

TEST(DownloadFolderLock, OnlyTheLaunchersLockFilesAtTheTopOfTheFolderAreLocks) {
    for (const char* path : {".download.lock", ".L10N.lock"})
        EXPECT_TRUE(is_folder_lock_path(path)) << path;
    for (const char* path : {"data/.download.lock", ".download.lock.part", "download.lock", "L10N/.L10N.lock", ""})
        EXPECT_FALSE(is_folder_lock_path(path)) << path;
}

}  // namespace
}  // namespace qm::download
