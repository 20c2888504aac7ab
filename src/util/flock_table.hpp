#pragma once
// Whether some process of this machine, of any user, holds a flock(2) lock on a file, without waiting for it: a shared
// lock tried for a moment where the file can be read, else the kernel's table of locks (/proc/locks), which is trusted
// to say "not held" only where it also lists a lock of the looker's own. A table read while others take and release
// locks, masked by a sandbox, or bypassed by a file system that keeps its locks in its own daemon can leave a holder
// out: such a look cannot tell.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/folder_lock.hpp"

namespace qm {

struct DeviceNumber {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool operator==(const DeviceNumber&) const = default;
};

// A file as the lock table names it: by its inode number and the device of the file system that holds it. That
// device is the mount's (statx's mount id, looked up in /proc/self/mountinfo): on btrfs, and on an overlay whose
// layers lie on different file systems, stat's st_dev differs from it. Both count.
struct LockedFile {
    std::uint64_t inode = 0;
    std::optional<DeviceNumber> mount_device;  // none: not known, and any device counts
    DeviceNumber stat_device;
    // Only a lock of this process counts (by its pid as the table writes it); none: any holder's. Another process's
    // lock on a file of the same number (btrfs repeats inode numbers across subvolumes) cannot pass for its own then.
    std::optional<std::uint64_t> holder_pid;
};

// True when `table`, a text of /proc/locks, lists a flock lock held on `file`. A process that waits for the lock
// ("->") does not hold it; POSIX and open-file-description locks and leases are not flock locks. Devices are written
// in hex there ("fd:01:1234567"). A false "held" (btrfs repeats inode numbers across subvolumes) errs on the safe side.
bool flock_listed(std::string_view table, const LockedFile& file);

// The device of the mount `mount_id` in `mountinfo`, a text of /proc/self/mountinfo (devices in decimal there).
std::optional<DeviceNumber> mount_device(std::string_view mountinfo, std::uint64_t mount_id);

// One read of the kernel's lock table (/proc/locks), of at most 16 MiB. The kernel hands it out a page per read(2) and
// finds where to go on by counting lines again: a lock released meanwhile above that point shifts the rest up by one,
// and the line then at the page's edge is never read. So one read may miss any line while other processes (of any
// user) take and release locks. A `first_read` of some bytes (0: a page) moves where every page ends, by that much.
std::expected<std::string, std::string> read_lock_table(std::size_t first_read = 0);

// The file under `name` in the open folder `dir` as the lock table names it (a link is not followed); nullopt when
// nothing stands under the name.
std::expected<std::optional<LockedFile>, std::string> locked_file_at(int dir, const char* name);

// Whether a process of this machine holds a flock lock on `name` in the open folder `dir` (a link under the name is
// not followed; nothing under it: false). `beside` is a lock this process took in the same folder, held while it
// looks. Where the file can be opened for reading, a shared lock tried without waiting answers, and is let go at once:
// a taker that must not wait for another holder waits briefly for such a look (FolderLockTiming::shared_holder_wait).
// Otherwise the lock table answers, as flock_held_in_table.
std::expected<bool, std::string> flock_held(int dir, const char* name, const FolderLock& beside);

// Whether the lock table lists a flock lock on `name` in `dir`, in one of up to three reads (stopping at the first that
// lists it). None listing it means "not held" only where one of them lists `beside` too: a table that leaves out this
// process's own lock (masked by a sandbox, a file system that keeps its locks in its own daemon, a line missed in
// every read) cannot tell. Where the file system keeps no locks (`beside` could not be taken for that), nobody can
// hold one: false. The error says why it cannot be told: the table or the file cannot be read, this process runs in a
// process namespace of its own (whose table leaves out the holders outside it), `beside` is not held or not listed.
std::expected<bool, std::string> flock_held_in_table(int dir, const char* name, const FolderLock& beside);

}  // namespace qm
