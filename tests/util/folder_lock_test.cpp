// The lock on work inside a folder, against another process that holds the same file (the flock program), against a
// second taker in this process, and with things other than a regular file under its name.
#include "util/folder_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>

#include "support/eventually.hpp"
#include "support/other_process_lock.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string LockName = ".lock";

// Whether another process could take the lock file at this moment.
bool free_for_another_process(const fs::path& file) {
    // With -n the program fails at once instead of waiting. It creates a missing file itself, so
    // ask only while the lock file is expected to exist.
    auto r = process::run({.program = "flock", .args = {"-n", file.native(), "true"}});
    return r && r->status.success();
}

TEST(FolderLock, ExcludesAnotherProcessAndDeletesItsFileWhenItLetsGo) {
    test::TempDir dir;
    const fs::path file = dir.path() / LockName;
    {
        auto lock = FolderLock::take(dir.path(), LockName);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock->held());
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_FALSE(free_for_another_process(file));
    }
    // The end of the block above destroyed the lock, which both releases and deletes the file.
    // symlink_status looks at the name itself, so even a dangling link left there would count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST(FolderLock, WaitsForAHolderInAnotherProcessAndSaysSoOnce) {
    test::TempDir dir;
    test::OtherProcessLock other{dir.path() / LockName};
    // Atomic because the callback runs on the thread of the async call while the test polls the
    // count.
    std::atomic<int> started{0};
    FolderLockWaiting waiting;
    waiting.started = [&] { ++started; };
    auto taking = std::async(std::launch::async, [&] {
        // The limit also bounds a failing test: if an assertion below returns early, the future's
        // destructor waits for take to end while the other process still holds the file.
        return FolderLock::take(dir.path(), LockName, {.wait_limit = test::SafetyLimit, .retry = test::scaled(1ms)},
                                waiting);
    });
    // Wait for the callback before letting go. Otherwise the holder could be gone before the first
    // try, and the lock would be taken without any waiting.
    ASSERT_TRUE(test::eventually([&] { return started > 0; }));
    EXPECT_EQ(taking.wait_for(0ms), std::future_status::timeout);
    other.let_go();
    auto lock = taking.get();
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->held());
    // The retries come about a millisecond apart, so several may pass while the file is held, yet
    // the callback may run only once.
    EXPECT_EQ(started, 1);
}

TEST(FolderLock, TwoTakersInOneProcessExcludeEachOther) {
    test::TempDir dir;
    auto taken = FolderLock::take(dir.path(), LockName);
    ASSERT_TRUE(taken);
    // Held in an optional so that reset() can let go in the middle of the test. The move must
    // carry the lock along, as the failing second take shows.
    std::optional<FolderLock> first{std::move(*taken)};
    // A flock lock belongs to the open file description, not to the process, so a second open of
    // the file conflicts even here. With a limit of 0 ms the taker doesn't wait for the holder.
    auto second = FolderLock::take(dir.path(), LockName, {.wait_limit = 0ms});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FolderLockError::Kind::StillHeld);
    EXPECT_EQ(second.error().text(), "another task was still changing these files after 0 ms");

    // Once the first lets go (and deletes the file), the next taker makes it anew.
    first.reset();
    second = FolderLock::take(dir.path(), LockName, {.wait_limit = 0ms});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->held());
}

TEST(FolderLock, GivesUpWhenAskedOrAfterItsWaitLimit) {
    test::TempDir dir;
    test::OtherProcessLock other{dir.path() / LockName};
    FolderLockWaiting give_up;
    give_up.give_up = [] { return true; };
    // The limit is long, so only the callback can end this wait early, and the error kind must
    // tell the two endings apart.
    auto lock = FolderLock::take(dir.path(), LockName, {.wait_limit = test::SafetyLimit}, give_up);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, FolderLockError::Kind::GaveUp);

    // No callback this time, so only the limit ends the wait. The expected text is built from the
    // scaled value, since scaled() may change the 30 ms.
    lock = FolderLock::take(dir.path(), LockName, {.wait_limit = test::scaled(30ms), .retry = test::scaled(5ms)});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, FolderLockError::Kind::StillHeld);
    EXPECT_EQ(lock.error().text(), "another task was still changing these files after " +
                                       std::to_string(test::scaled(30ms).count()) + " ms");
}

// Where the folder cannot hold the file, the work goes on without the lock; anything but a regular file under the
// name (a link is never followed) fails, and stays as it was.
TEST(FolderLock, FoldersThatCannotHoldItAndOtherKindsOfFileUnderItsName) {
    test::TempDir dir;
    const fs::path d = dir.path();
    test::write_file(d / "file", "a file where a folder belongs");
    for (const auto& [folder, reason] :
         std::vector<std::pair<fs::path, int>>{{d / "missing", ENOENT}, {d / "file", ENOTDIR}}) {
        auto lock = FolderLock::take(folder, LockName);
        // The result has a value although nothing is locked, so a caller that needs exclusion must
        // ask held() as well. reason() then gives the errno.
        ASSERT_TRUE(lock) << folder;
        EXPECT_FALSE(lock->held());
        EXPECT_EQ(lock->reason(), reason);
    }

    struct Odd {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string text;
    };
    // Each kind gets a folder of its own, so that one odd file can't affect the next case. A plain
    // open of a pipe for reading would block until a writer came, so take must not hang on it.
    const std::vector<Odd> odd = {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "not a regular file (a named pipe)"},
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(d / "file", p); },
         "not a regular file (a symbolic link)"},
        {"link to nothing", [&](const fs::path& p) { fs::create_symlink(d / "nowhere", p); },
         "not a regular file (a symbolic link)"},
    };
    for (const auto& o : odd) {
        SCOPED_TRACE(o.name);
        const fs::path folder = d / o.name;
        fs::create_directories(folder);
        o.make(folder / LockName);
        auto lock = FolderLock::take(folder, LockName);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().kind, FolderLockError::Kind::File);
        EXPECT_EQ(lock.error().text(), test::quoted(folder / LockName) + ": " + o.text);
        // Asks about the name and not its target: a plain exists() would follow "link to nothing"
        // and report it missing though the link is still there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder / LockName)));
    }
    EXPECT_EQ(test::read_file(d / "file"), "a file where a folder belongs");

    // Kept out of the table because the error differs: a folder under the name gives the system's
    // own text, without the path in front.
    const fs::path folder = d / "folder under the name";
    fs::create_directories(folder / LockName);
    auto lock = FolderLock::take(folder, LockName);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(folder / LockName));
}

TEST(FolderLockSlow, GivesUpAfterAMinuteWhileAnotherProcessHoldsIt) {
    test::TempDir dir;
    test::OtherProcessLock other{dir.path() / LockName};
    const auto start = std::chrono::steady_clock::now();
    // No options are passed, so this really waits out the default limit, which the message gives
    // in seconds where shorter limits came in milliseconds.
    auto lock = FolderLock::take(dir.path(), LockName);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "another task was still changing these files after 60 s");
    // The text only states the limit; the elapsed time proves that the wait took place.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace qm
