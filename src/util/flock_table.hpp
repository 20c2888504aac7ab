#pragma once
// Whether some process, of any user, holds a flock(2) lock on a file, told from the kernel's table of locks
// (/proc/locks) without taking the lock or waiting for it: a lock taken even for a moment would turn away a holder
// that starts then.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
};

// True when `table`, a text of /proc/locks, lists a flock lock held on `file`. A process that waits for the lock
// ("->") does not hold it; POSIX and open-file-description locks and leases are not flock locks. Devices are written
// in hex there ("fd:01:1234567"). A false "held" (btrfs repeats inode numbers across subvolumes) errs on the safe side.
bool flock_listed(std::string_view table, const LockedFile& file);

// The device of the mount `mount_id` in `mountinfo`, a text of /proc/self/mountinfo (devices in decimal there).
std::optional<DeviceNumber> mount_device(std::string_view mountinfo, std::uint64_t mount_id);

// Whether a process holds a flock lock on `name` in the open folder `dir` (a link under the name is not followed;
// nothing under it: false). The error says why it cannot be told: the lock table or the file cannot be read, or this
// process runs in a process namespace of its own, whose /proc/locks leaves out the holders outside it.
std::expected<bool, std::string> flock_held(int dir, const char* name);

}  // namespace qm
