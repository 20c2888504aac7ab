// Telling whether a process holds a flock lock on a file: the lock table's text as the kernel writes it, and the two
// looks (a shared lock tried, the real table) beside real holders and other processes' lock churn.
#include "util/flock_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iostream>
#include <utility>

#include "support/lock_churn.hpp"
#include "support/other_process_lock.hpp"
#include "support/temp_home.hpp"
#include "util/fd.hpp"
#include "util/folder_below.hpp"

namespace qm {
namespace {

TEST(FlockTable, WhatTheTableListsAsHeld) {
    // The file: inode 1234567 on the mount 253:1 (fd:01 in the table), whose stat device is 0:45 (2d in hex).
    const LockedFile file{.inode = 1234567, .mount_device = DeviceNumber{253, 1}, .stat_device = DeviceNumber{0, 45}};
    struct Case {
        const char* what;
        std::string table;
        LockedFile file;
        bool held;
    };
    const Case cases[] = {
        {"an empty table", "", file, false},
        {"a flock holder on the mount's device", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF\n", file, true},
        {"a shared flock holder, the last line without its end", "7: FLOCK  ADVISORY  READ 4242 fd:01:1234567 0 EOF",
         file, true},
        {"a holder of another file", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234568 0 EOF\n", file, false},
        {"a holder on another device", "1: FLOCK  ADVISORY  WRITE 4242 fd:02:1234567 0 EOF\n", file, false},
        {"the device read in decimal would be another", "1: FLOCK  ADVISORY  WRITE 4242 253:01:1234567 0 EOF\n", file,
         false},
        {"listed under the stat device (btrfs, an overlay)", "1: FLOCK  ADVISORY  WRITE 4242 00:2d:1234567 0 EOF\n",
         file, true},
        {"no mount device known: any device counts", "1: FLOCK  ADVISORY  WRITE 4242 08:10:1234567 0 EOF\n",
         LockedFile{.inode = 1234567, .stat_device = {0, 45}}, true},
        {"only a waiter", " 1: -> FLOCK  ADVISORY  WRITE 4243 fd:01:1234567 0 EOF\n", file, false},
        {"a holder of another file with a waiter for this one",
         "1: FLOCK  ADVISORY  WRITE 4242 fd:01:99 0 EOF\n 1: -> FLOCK  ADVISORY  WRITE 4243 fd:01:1234567 0 EOF\n",
         file, false},
        {"a POSIX lock", "2: POSIX  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF\n", file, false},
        {"an open file description lock", "3: OFDLCK ADVISORY  WRITE -1 fd:01:1234567 0 EOF\n", file, false},
        {"a lease", "4: LEASE  ACTIVE    READ 4242 fd:01:1234567 0 EOF\n", file, false},
        {"an inode number above 2^32", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:4294967397 0 EOF\n",
         LockedFile{.inode = 4294967397, .mount_device = DeviceNumber{253, 1}}, true},
        {"the same number cut to 32 bits is another file", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:101 0 EOF\n",
         LockedFile{.inode = 4294967397, .mount_device = DeviceNumber{253, 1}}, false},
        {"among other lines",
         "1: POSIX  ADVISORY  WRITE 1 08:01:5 0 EOF\n2: FLOCK  ADVISORY  WRITE 2 <none>:0 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 3 fd:01:1234567 0 EOF\n 3: -> FLOCK  ADVISORY  WRITE 4 fd:01:1234567 0 EOF\n",
         file, true},
        {"a line cut short", "1: FLOCK  ADVISORY\n", file, false},
        {"a lock of the holder asked for", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF\n",
         LockedFile{.inode = 1234567, .mount_device = DeviceNumber{253, 1}, .holder_pid = 4242}, true},
        {"a lock of another holder", "1: FLOCK  ADVISORY  WRITE 4243 fd:01:1234567 0 EOF\n",
         LockedFile{.inode = 1234567, .mount_device = DeviceNumber{253, 1}, .holder_pid = 4242}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flock_listed(c.table, c.file), c.held) << c.what;
}

TEST(FlockTable, TheDeviceOfAMount) {
    const std::string mountinfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 254:1 / / rw,relatime - ext4 /dev/vda rw\n"
        "412 27 0:45 /@home /home rw,relatime shared:1 - btrfs /dev/sda2 rw,subvol=/@home\n"
        "4294967300 27 0:61 / /mnt rw - overlay overlay rw";
    EXPECT_EQ(mount_device(mountinfo, 27), (DeviceNumber{254, 1}));
    EXPECT_EQ(mount_device(mountinfo, 412), (DeviceNumber{0, 45}));
    EXPECT_EQ(mount_device(mountinfo, 4294967300), (DeviceNumber{0, 61}));
    EXPECT_EQ(mount_device(mountinfo, 2), std::nullopt);
    EXPECT_EQ(mount_device("27 1 fd:1 / / rw - ext4 /dev/vda rw\n", 27), std::nullopt);
}

// The two looks beside real holders, where this process can read the whole table: the shared lock tried for a moment
// (the file can be read here) and the table alone.
TEST(FlockTable, HoldersOfTheRealTable) {
    test::TempDir dir;
    const auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder);
    test::write_file(dir.path() / "lock", "");
    test::write_file(dir.path() / "posix", "");
    ::symlink("lock", (dir.path() / "link").c_str());
    const auto beside = FolderLock::take(dir.path(), ".beside.lock");
    ASSERT_TRUE(beside && beside->held());
    if (const auto probe = flock_held_in_table(folder->get(), "lock", *beside); !probe)
        GTEST_SKIP() << "the lock table cannot tell here: " << probe.error();

    using Look = std::expected<bool, std::string> (*)(int, const char*, const FolderLock&);
    for (const auto& [what, look] : {std::pair<const char*, Look>{"a shared lock tried", flock_held},
                                     std::pair<const char*, Look>{"the table", flock_held_in_table}}) {
        SCOPED_TRACE(what);
        const auto held = [&](const char* name) { return look(folder->get(), name, *beside); };
        EXPECT_EQ(held("lock"), false) << "no holder";
        EXPECT_EQ(held("missing"), false) << "no file";
        {
            test::OtherProcessLock other{dir.path() / "lock"};
            EXPECT_EQ(held("lock"), true) << "another process";
            EXPECT_EQ(held("link"), false) << "a link to a held file is not followed";
        }
        EXPECT_EQ(held("lock"), false) << "let go";
        {
            UniqueFd own{::open((dir.path() / "lock").c_str(), O_RDONLY | O_CLOEXEC)};
            ASSERT_EQ(::flock(own.get(), LOCK_SH), 0);
            EXPECT_EQ(held("lock"), look == flock_held_in_table) << "this process, shared: no download holds it so";
            ASSERT_EQ(::flock(own.get(), LOCK_EX), 0);
            EXPECT_EQ(held("lock"), true) << "this process";
        }
        {
            UniqueFd posix{::open((dir.path() / "posix").c_str(), O_RDWR | O_CLOEXEC)};
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(posix.get(), F_SETLK, &whole), 0);
            EXPECT_EQ(held("posix"), false) << "a POSIX lock";
        }
    }
    // The look takes nothing that a download taking the file would have to wait for.
    EXPECT_EQ(flock_held(folder->get(), "lock", *beside), false);
    EXPECT_TRUE(FolderLock::take(dir.path(), "lock", {.wait_limit = std::chrono::milliseconds{0}}));
}

// The table is trusted to list every holder only in a read that lists this process's own lock beside the file.
TEST(FlockTable, TheTableCannotTellWithoutTheLookersOwnLock) {
    test::TempDir dir;
    const auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder);
    test::write_file(dir.path() / "lock", "");
    // A folder that cannot hold a lock file: the lock is not held, and says why.
    const auto not_held = FolderLock::take(dir.path() / "missing", ".beside.lock");
    ASSERT_TRUE(not_held);
    ASSERT_FALSE(not_held->held());
    const auto told = flock_held_in_table(folder->get(), "lock", *not_held);
    if (told && !*told)
        FAIL() << "a look without its own lock answered \"not held\"";
    if (!told && told.error().starts_with("the launcher runs in a process namespace"))
        GTEST_SKIP() << told.error();
    EXPECT_EQ(told,
              std::unexpected(std::string{"the launcher holds no lock on .beside.lock in the same folder (No "
                                          "such file or directory (os error 2)) to check the lock table against"}));
}

// Other processes taking and releasing locks shift the lines of the table between the pages of one read, and a line
// at a page's edge is then not read: one read of the table misses a held file now and then, a look of three reads
// almost never. The test prints how often each missed, to show that the churn bites on this machine.
TEST(FlockTable, ALookAmidOtherProcessesLockChurnTellsAHeldFile) {
    constexpr int Looks = 1500;
    test::TempDir dir;
    const auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder);
    const auto beside = FolderLock::take(dir.path(), ".beside.lock");
    ASSERT_TRUE(beside && beside->held());
    test::write_file(dir.path() / "lock", "");
    if (const auto probe = flock_held_in_table(folder->get(), "lock", *beside); !probe)
        GTEST_SKIP() << "the lock table cannot tell here: " << probe.error();
    const auto file = locked_file_at(folder->get(), "lock");
    ASSERT_TRUE(file && *file);

    int read_misses = 0, look_misses = 0, unsure = 0;
    {
        // Taken before the churn's locks, so listed after them.
        test::OtherProcessLock holder{dir.path() / "lock"};
        test::LockChurn churn{dir.path() / "churn"};
        for (int n = 0; n < Looks; ++n) {
            const auto table = read_lock_table();
            ASSERT_TRUE(table) << table.error();
            read_misses += flock_listed(*table, **file) ? 0 : 1;
            const auto held = flock_held_in_table(folder->get(), "lock", *beside);
            if (!held)
                ++unsure;
            else if (!*held)
                ++look_misses;
        }
    }
    std::cout << "[ NOTE ] with the file held: " << read_misses << " of " << Looks << " single reads missed it, "
              << look_misses << " of " << Looks << " looks answered \"not held\", " << unsure << " could not tell\n";
    EXPECT_LE(look_misses * 1000, Looks);

    int not_told = 0;
    {
        test::LockChurn churn{dir.path() / "churn"};
        for (int n = 0; n < Looks; ++n)
            not_told += flock_held_in_table(folder->get(), "lock", *beside) == false ? 0 : 1;
    }
    EXPECT_EQ(not_told, 0) << "looks at a file nobody holds that did not answer \"not held\"";
}

}  // namespace
}  // namespace qm
