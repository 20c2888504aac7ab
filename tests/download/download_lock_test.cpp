// The download lock of a game folder: another launcher's holder refuses a download at once, while this launcher's
// own download, which holds it for a moment after its game's state was reset, is waited for, under any name of the
// folder.
#include "download/download_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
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

// A language change tells a running download by appending to its lock file; it never makes the file, follows a link,
// opens anything but a regular file, or takes the lock.
TEST(DownloadFolderLock, ALanguageChangeMarksOnlyTheLockFileThatStands) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "game";
    const fs::path file = folder / DownloadLockName;
    EXPECT_TRUE(mark_language_change(folder)) << "no game folder";
    fs::create_directories(folder);
    test::write_file(dir.path() / "target", "theirs");
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case others[] = {
        {"nothing", [] {}},
        {"a link to a file", [&] { fs::create_symlink(dir.path() / "target", file); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(file); }},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        c.make();
        const auto status = fs::symlink_status(file).type();
        EXPECT_TRUE(mark_language_change(folder));
        EXPECT_EQ(fs::symlink_status(file).type(), status);
        EXPECT_EQ(test::read_file(dir.path() / "target"), "theirs");
    }
    fs::remove_all(file);

    {
        // Another launcher's download: the change takes no lock, and is not held up by one.
        test::OtherProcessLock other{file};
        const auto size = fs::file_size(file);
        EXPECT_TRUE(mark_language_change(folder));
        EXPECT_EQ(fs::file_size(file), size + 1);
    }
    fs::remove(file);
    auto taken = DownloadFolderLock::take(folder, test::SafetyLimit);
    ASSERT_TRUE(taken && taken->held());
    const auto before = taken->language_marks();
    ASSERT_TRUE(before);
    ASSERT_TRUE(mark_language_change(folder));
    ASSERT_TRUE(mark_language_change(folder));
    EXPECT_EQ(taken->language_marks(), *before + 2);
    // Once the file no longer stands under its name the marks cannot be read.
    fs::rename(file, folder / "moved");
    test::write_file(file, "");
    EXPECT_EQ(taken->language_marks(), std::nullopt);
}

TEST(DownloadFolderLock, OnlyTheLaunchersLockFilesAtTheTopOfTheFolderAreLocks) {
    for (const char* path : {".download.lock", ".L10N.lock"})
        EXPECT_TRUE(is_folder_lock_path(path)) << path;
    for (const char* path : {"data/.download.lock", ".download.lock.part", "download.lock", "L10N/.L10N.lock", ""})
        EXPECT_FALSE(is_folder_lock_path(path)) << path;
}

}  // namespace
}  // namespace qm::download
