#include "util/flock_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"

namespace qm {
namespace {

// The inode number of the first process namespace, the one /proc/locks shows whole (PROC_PID_INIT_INO).
constexpr std::uint64_t InitialPidNamespace = 4026531836;
// A table larger than this is not read: a machine with a million locks is not told apart from one that lies.
constexpr std::size_t TableReadLimit = 16 * 1024 * 1024;
// How often the table is read before a file it does not list counts as not held: a read misses a given line about
// once in 15 to 500 reads while other processes take and release locks fast. Reads whose pages end at the same lines
// tend to miss the same line, since the lines above it change little from one read to the next.
constexpr int TableReads = 3;
// So each of those reads starts with a read(2) of another size (0: a whole page; then about half a page, then about a
// quarter), and its pages end at other lines.
constexpr std::array<std::size_t, TableReads> FirstReads{0, 2048, 1024};

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t')
            ++at;
        if (at > start)
            fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

// "maj:min" in `base`.
std::optional<DeviceNumber> parse_device(std::string_view major, std::string_view minor, int base) {
    DeviceNumber device;
    if (!parse_number(major, device.major, base) || !parse_number(minor, device.minor, base))
        return std::nullopt;
    return device;
}

// A file of the kernel's at a fixed path, whole: /proc files show the size 0, so the size-bounded reader of
// regular_file cannot read them. The error is the system's text. A `first_read` below the buffer's size makes the first
// read(2) that short: the kernel then fills its first page with only about that much, and every later page starts
// that much further on.
std::expected<std::string, std::string> read_kernel_file(const char* path, std::size_t first_read = 0) {
    UniqueFd fd{::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd)
        return std::unexpected(std::string{path} + ": " + last_os_error_text());
    std::string text;
    char buffer[16384];
    for (;;) {
        const std::size_t want = text.empty() && first_read > 0 ? std::min(first_read, sizeof buffer) : sizeof buffer;
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(std::string{path} + ": " + last_os_error_text());
        if (got == 0)
            return text;
        if (text.size() + static_cast<std::size_t>(got) > TableReadLimit)
            return std::unexpected(std::string{path} + " holds more than " + std::to_string(TableReadLimit) + " bytes");
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool flock_listed(std::string_view table, const LockedFile& file) {
    bool listed = false;
    for_each_line(table, [&](std::string_view line) {
        if (listed)
            return;
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter: " 1: -> FLOCK  ADVISORY  WRITE ...".
        const auto fields = fields_of(line);
        if (fields.size() < 3 || fields[0].back() != ':' || fields[1] != "FLOCK")
            return;
        for (std::size_t i = 2; i < fields.size(); ++i) {
            const std::string_view f = fields[i];
            const std::size_t first = f.find(':');
            const std::size_t second = first == std::string_view::npos ? first : f.find(':', first + 1);
            if (second == std::string_view::npos || f.find(':', second + 1) != std::string_view::npos)
                continue;
            const auto device = parse_device(f.substr(0, first), f.substr(first + 1, second - first - 1), 16);
            std::uint64_t inode = 0;
            if (!device || !parse_number(f.substr(second + 1), inode))
                return;
            std::uint64_t pid = 0;
            listed = inode == file.inode &&
                     (!file.mount_device || *device == *file.mount_device || *device == file.stat_device) &&
                     (!file.holder_pid || (parse_number(fields[i - 1], pid) && pid == *file.holder_pid));
            return;
        }
    });
    return listed;
}

std::optional<DeviceNumber> mount_device(std::string_view mountinfo, std::uint64_t mount_id) {
    std::optional<DeviceNumber> found;
    for_each_line(mountinfo, [&](std::string_view line) {
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
        if (found)
            return;
        const auto fields = fields_of(line);
        std::uint64_t id = 0;
        if (fields.size() < 3 || !parse_number(fields[0], id) || id != mount_id)
            return;
        const std::size_t colon = fields[2].find(':');
        if (colon != std::string_view::npos)
            found = parse_device(fields[2].substr(0, colon), fields[2].substr(colon + 1), 10);
    });
    return found;
}

std::expected<std::string, std::string> read_lock_table(std::size_t first_read) {
    return read_kernel_file("/proc/locks", first_read);
}

std::expected<std::optional<LockedFile>, std::string> locked_file_at(int dir, const char* name) {
    struct statx st {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(last_os_error_text());
    }
    LockedFile file{.inode = st.stx_ino, .stat_device = {st.stx_dev_major, st.stx_dev_minor}};
    if (st.stx_mask & STATX_MNT_ID) {
        if (auto mounts = read_kernel_file("/proc/self/mountinfo"))
            file.mount_device = mount_device(*mounts, st.stx_mnt_id);
    }
    return file;
}

std::expected<bool, std::string> flock_held(int dir, const char* name, const FolderLock& beside) {
    if (auto opened = open_regular_file_at(dir, name, /*follow_links=*/false)) {
        for (;;) {
            if (::flock(opened->fd.get(), LOCK_SH | LOCK_NB) == 0)
                return false;  // closing the file lets go of it
            if (errno == EWOULDBLOCK)
                return true;
            if (keeps_no_locks(errno))
                return false;
            if (errno != EINTR)
                break;
        }
    }
    return flock_held_in_table(dir, name, beside);
}

std::expected<bool, std::string> flock_held_in_table(int dir, const char* name, const FolderLock& beside) {
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0)
        return std::unexpected("its process namespace cannot be read: " + last_os_error_text());
    if (static_cast<std::uint64_t>(ns.st_ino) != InitialPidNamespace)
        return std::unexpected(std::string{
            "the launcher runs in a process namespace of its own, whose lock table leaves out the other processes"});

    const auto file = locked_file_at(dir, name);
    if (!file)
        return std::unexpected(file.error());
    if (!*file)
        return false;
    if (!beside.held()) {
        if (keeps_no_locks(beside.reason()))
            return false;
        return std::unexpected(
            fmt::format("the launcher holds no lock on {} in the same folder ({}) to check the "
                        "lock table against",
                        beside.name(), os_error_text(beside.reason())));
    }
    struct stat own {};
    if (::fstat(beside.descriptor(), &own) != 0)
        return std::unexpected(last_os_error_text());
    LockedFile own_lock = **file;
    own_lock.inode = static_cast<std::uint64_t>(own.st_ino);
    own_lock.holder_pid = static_cast<std::uint64_t>(::getpid());

    bool own_listed = false;
    for (int read = 0; read < TableReads; ++read) {
        // Each read's pages end at other lines: a line at a page's edge in one read is amid a page in the next.
        const auto table = read_lock_table(FirstReads[read]);
        if (!table)
            return std::unexpected(table.error());
        if (flock_listed(*table, **file))
            return true;
        own_listed = own_listed || flock_listed(*table, own_lock);
    }
    if (own_listed)
        return false;
    return std::unexpected(
        fmt::format("the lock table does not list the launcher's own lock on {} in the same folder, "
                    "so it may leave out others too",
                    beside.name()));
}

}  // namespace qm
