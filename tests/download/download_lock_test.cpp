// The download lock of a game folder: another launcher's holder refuses a download at once, while this launcher's
// own download, which holds it for a moment after its game's state was reset, is waited for, under any name of the
// folder.
#include "download/download_lock.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iostream>
#include <optional>

#include "api/log_capture.hpp"
#include "game/language_lock.hpp"
#include "support/download_lock_texts.hpp"
#include "support/eventually.hpp"
#include "support/file_size_limit.hpp"
#include "support/immutable_mark.hpp"
#include "support/invoke.hpp"
#include "support/other_process_lock.hpp"
#include "support/temp_home.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;

// A language change's mark, made as the change makes it: under the folder's language lock.
std::expected<void, std::string> mark(const fs::path& folder) {
    const auto language_lock = FolderLock::take(folder, std::string{game::LanguageLockName});
    if (!language_lock)
        return std::unexpected(language_lock.error().text());
    return mark_language_change(folder, *language_lock);
}

// Neither the wait for this launcher's own download nor the one for a language change's look is a wait for another
// launcher's download: that one refuses well before the look's wait would end, in every build (so the bound is not
// scaled for slow builds, which would take it past that wait).
TEST(DownloadFolderLock, AnotherLaunchersHolderRefusesAtOnce) {
    test::TempDir dir;
    const fs::path file = dir.path() / DownloadLockName;
    test::OtherProcessLock other{file};

    const auto started = std::chrono::steady_clock::now();
    auto refused = DownloadFolderLock::take(dir.path(), test::SafetyLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, LanguageLookWait / 2);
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
    EXPECT_TRUE(mark(folder)) << "no game folder";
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
        EXPECT_TRUE(mark(folder));
        EXPECT_EQ(fs::symlink_status(file).type(), status);
        EXPECT_EQ(test::read_file(dir.path() / "target"), "theirs");
    }
    fs::remove_all(file);

    {
        // Another launcher's download: the change takes no lock, and is not held up by one.
        test::OtherProcessLock other{file};
        const auto size = fs::file_size(file);
        EXPECT_TRUE(mark(folder));
        EXPECT_EQ(fs::file_size(file), size + 1);
    }
    fs::remove(file);
    auto taken = DownloadFolderLock::take(folder, test::SafetyLimit);
    ASSERT_TRUE(taken && taken->held());
    const auto before = taken->language_marks();
    ASSERT_TRUE(before);
    ASSERT_TRUE(mark(folder));
    ASSERT_TRUE(mark(folder));
    EXPECT_EQ(taken->language_marks(), *before + 2);
    // Once the file no longer stands under its name the marks cannot be read.
    fs::rename(file, folder / "moved");
    test::write_file(file, "");
    EXPECT_EQ(taken->language_marks(), std::nullopt);
}

// What a mark answers in a process of a process namespace of its own (which sees none of the processes outside it), run
// in a child, as `uid` (0: as the test). Nullopt where the machine lets the test make no such namespace.
std::optional<std::string> mark_in_a_process_namespace_of_its_own(const fs::path& folder, uid_t uid) {
    int answer[2];
    if (::pipe(answer) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        // The namespace is for the children of the caller: the grandchild runs in it.
        if (::unshare(CLONE_NEWPID) != 0)
            ::_exit(77);
        const pid_t inside = ::fork();
        if (inside == 0) {
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(77);
            const auto marked = mark(folder);
            const std::string text = marked ? std::string{"marked"} : marked.error();
            (void)!::write(answer[1], text.data(), text.size());
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(inside, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    return text;
}

// A lock file that cannot be marked stops a change only while a process holds it: one that none holds is a leftover
// that no download reads. A file the change can read is looked at with a shared lock tried for a moment, which sees
// every holder, also from a process namespace of its own; where the change cannot read it either, it stops, and the
// text names the file's owner.
TEST(DownloadFolderLock, ALockFileThatCannotBeMarkedStopsAChangeOnlyWhileAProcessHoldsIt) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "game";
    const fs::path file = folder / DownloadLockName;
    test::write_file(file, "");
    test::Immutable immutable;
    if (!immutable.mark(file))
        GTEST_SKIP() << "this file system or user cannot set the immutable mark (chattr +i)";
    const std::string error = "Operation not permitted (os error 1)";

    test::LogCapture logs;
    EXPECT_TRUE(mark(folder)) << "a leftover";
    EXPECT_EQ(logs.matching(" cannot be written").size(), 1u) << logs.all();
    EXPECT_EQ(logs.matching("[app_lib][INFO] " + test::quoted(file) + " cannot be written (" + error +
                            "), and no process of this machine was found holding it: no download of " +
                            test::quoted(folder) + " is told of the change")
                  .size(),
              1u)
        << logs.all();
    {
        test::OtherProcessLock other{file};
        EXPECT_EQ(mark(folder), std::unexpected(test::held_lock_file_text(file, error)));
        if (const auto inside = mark_in_a_process_namespace_of_its_own(folder, 0)) {
            EXPECT_EQ(*inside, test::held_lock_file_text(file, error)) << "from a process namespace of its own";
        }
    }
    EXPECT_EQ(fs::file_size(file), 0u);
    const auto inside = mark_in_a_process_namespace_of_its_own(folder, 0);
    if (!inside)
        GTEST_SKIP() << "no process namespace can be made here";
    EXPECT_EQ(*inside, "marked") << "a leftover, from a process namespace of its own";

    // A file of root's that another user can neither write nor read: nothing this user can look at tells whether a
    // process holds it, so it stops the change, held or not.
    immutable.clear();
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(folder, fs::perms::all);
    const auto as_another_user =
        ::geteuid() == 0 ? mark_in_a_process_namespace_of_its_own(folder, test::AnotherUser) : std::nullopt;
    if (!as_another_user)
        GTEST_SKIP() << "needs root to run a change as another user";
    EXPECT_EQ(*as_another_user,
              test::unsure_lock_file_text(file, "Permission denied (os error 13); the file belongs to another user"));
}

// What the texts say of the file: the owner's remark follows only an open that its owner's rights refused, never a
// write that failed (a full disk, the file-size limit).
TEST(DownloadFolderLock, TheOwnersRemarkFollowsOnlyARefusedOpen) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the files are another user's";
    struct Case {
        const char* what;
        uid_t owner;
        bool immutable;
        bool no_growth;
        std::string error;
    };
    const Case cases[] = {
        {"another user's file nobody may write", test::AnotherUser, true, false,
         "Operation not permitted (os error 1); the file belongs to another user"},
        {"the player's own file nobody may write", 0, true, false, "Operation not permitted (os error 1)"},
        {"another user's file that cannot grow", test::AnotherUser, false, true, "File too large (os error 27)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path folder = dir.path() / "game";
        const fs::path file = test::write_file(folder / DownloadLockName, "");
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        test::OtherProcessLock other{file};
        test::Immutable immutable;
        if (c.immutable && !immutable.mark(file)) {
            std::cout << "[ NOTE ] skipped: this file system does not take the immutable mark (chattr +i)\n";
            continue;
        }
        std::optional<test::NoFileGrowth> full;
        if (c.no_growth)
            full.emplace();
        const auto marked = mark(folder);
        full.reset();
        EXPECT_EQ(marked, std::unexpected(test::held_lock_file_text(file, c.error)));
    }
}

// A download waits briefly for a language change that holds its lock shared to look whether a download holds it (and
// not for another launcher's download: AnotherLaunchersHolderRefusesAtOnce).
TEST(DownloadFolderLock, ADownloadWaitsForALanguageChangesLookOnly) {
    test::TempDir dir;
    const fs::path file = dir.path() / DownloadLockName;
    test::OtherProcessLock look{file, test::OtherProcessLock::Shared};
    auto waiting =
        std::async(std::launch::async, [&] { return DownloadFolderLock::take(dir.path(), test::SafetyLimit); });
    look.let_go();
    auto taken = waiting.get();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->held());
}

// A shared holder that stays is no look: the download is refused once the look's time is up.
TEST(DownloadFolderLockSlow, ASharedHolderThatStaysIsRefusedAfterTheLooksTime) {
    test::TempDir dir;
    test::OtherProcessLock stays{dir.path() / DownloadLockName, test::OtherProcessLock::Shared};
    const auto started = std::chrono::steady_clock::now();
    auto refused = DownloadFolderLock::take(dir.path(), test::SafetyLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FolderLockError::Kind::StillHeld);
    EXPECT_GE(std::chrono::steady_clock::now() - started, LanguageLookWait);
}

TEST(DownloadFolderLock, OnlyTheLaunchersLockFilesAtTheTopOfTheFolderAreLocks) {
    for (const char* path : {".download.lock", ".L10N.lock"})
        EXPECT_TRUE(is_folder_lock_path(path)) << path;
    for (const char* path : {"data/.download.lock", ".download.lock.part", "download.lock", "L10N/.L10N.lock", ""})
        EXPECT_FALSE(is_folder_lock_path(path)) << path;
}

}  // namespace
}  // namespace qm::download
