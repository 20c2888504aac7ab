/*
 * Opens, reads, writes and copies files while making sure that a descriptor handed out belongs to
 * a regular file. The kind is looked at by name before an open, so that a device is not touched,
 * and again on the open descriptor, which catches anything swapped in between; an exclusive open
 * needs only the second look. O_NONBLOCK stays on until that second look has passed. A reader is
 * bound by the size seen at the open, not by where the file ends later. Failures travel as
 * FileCheckError, except in copy_file_bytes, which answers a bare errno.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace qm {
namespace {

// Regular files and folders have no case here, because check_kind answers them before it makes an
// error that carries a mode.
std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "an unknown kind of file";
}

// A folder becomes the system's own EISDIR, so a caller sees the same error as from an open that
// the system refused.
std::expected<void, FileCheckError> check_kind(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return std::unexpected(FileCheckError::os(EISDIR));
    return std::unexpected(FileCheckError::not_regular(mode));
}

// Takes back the O_NONBLOCK of an open: a regular file does not look at it, but a descriptor handed on should not
// carry it.
void clear_nonblock(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first: an
    // O_APPEND set at the open survives.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

std::string FileCheckError::text() const {
    switch (kind_) {
        case Kind::Os:
            return os_error_text(os_error_);
        case Kind::NotRegular:
            return fmt::format("not a regular file ({})", kind_of(mode_));
        case Kind::TooLarge:
            return fmt::format("the file holds {} bytes, more than the limit of {}", size_, limit_);
    }
    return {};
}

std::expected<RegularFile, FileCheckError> open_regular_file_at(int dir, const char* name, bool follow_links) {
    // Looked at before it is opened: opening a device can itself have effects.
    struct stat st {};
    if (::fstatat(dir, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(FileCheckError::os(errno));
    if (auto kind = check_kind(st.st_mode); !kind)
        return std::unexpected(kind.error());
    // O_NONBLOCK: something swapped in since the look must not hold the open either.
    UniqueFd fd{::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW))};
    // With O_NOFOLLOW a link that came after the look fails with ELOOP, and is answered like one
    // the look had found. Where links are followed, ELOOP means too many links in the path and
    // stays a system error.
    if (!fd)
        return std::unexpected(!follow_links && errno == ELOOP ? FileCheckError::not_regular(S_IFLNK)
                                                               : FileCheckError::os(errno));
    // From here on `st` describes the file actually held, whatever the name points to by now; its
    // size becomes the reader's bound.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(FileCheckError::os(errno));
    if (auto kind = check_kind(st.st_mode); !kind)
        return std::unexpected(kind.error());
    clear_nonblock(fd.get());
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<RegularFile, FileCheckError> open_regular_file(const std::filesystem::path& path) {
    return open_regular_file_at(AT_FDCWD, path.c_str());
}

std::expected<std::string, FileCheckError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(file.error());
    return read_regular_file(*file, limit);
}

std::expected<std::string, FileCheckError> read_regular_file(RegularFile& file, std::uint64_t limit) {
    // Checked before the buffer is made, so `limit` bounds the memory too. With a limit of 10, a
    // file of 10 bytes is read and one of 11 is refused.
    if (file.size > limit)
        return std::unexpected(FileCheckError::too_large(file.size, limit));
    std::string bytes(static_cast<std::size_t>(file.size), '\0');
    std::size_t done = 0;
    // A read may bring less than asked for, so each one continues at `done`: for 10 bytes, perhaps
    // 6 and then 4.
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(FileCheckError::os(errno));
        }
        if (n == 0)
            break;  // it shrank meanwhile
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the zeros that were filled in for bytes which never came, when the file turned out
    // shorter.
    bytes.resize(done);
    return bytes;
}

std::expected<UniqueFd, FileCheckError> open_regular_file_for_writing_at(int dir, const char* name,
                                                                         const WriteOptions& options) {
    if (options.replace_other_kinds || options.replace_regular) {
        struct stat st {};
        // The removal is the last step but one of this condition, reached only for a kind the
        // options allow to be replaced. A folder is left in place and refused further down. ENOENT
        // counts as success, since the name is free then; a failed look is left to the open below
        // to report.
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            (S_ISREG(st.st_mode) ? options.replace_regular : options.replace_other_kinds) &&
            ::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            return std::unexpected(FileCheckError::os(errno));
    }
    // The removal above acts on a link itself, so the open must not follow one that appears
    // afterwards.
    const bool follow_links = options.follow_links && !options.replace_other_kinds && !options.replace_regular;
    // Without O_EXCL, a file put under the name between the removal and the open would be written
    // into.
    const bool exclusive = options.exclusive || options.replace_regular;
    int flags = (options.readable ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_EXCL has a defined meaning only together with O_CREAT, so an exclusive open creates even
    // when `create` is false.
    if (options.create || exclusive)
        flags |= O_CREAT;
    if (options.append)
        flags |= O_APPEND;
    if (exclusive)
        flags |= O_EXCL;  // never opens what stands under the name, links included
    if (!follow_links)
        flags |= O_NOFOLLOW;
    // O_EXCL fails on whatever stands under the name without opening it, so the look is needed
    // only for the other opens. A missing name passes: the open then creates it or fails with
    // ENOENT itself.
    if (!exclusive) {
        // Looked at before it is opened: opening a device can itself have effects.
        struct stat st {};
        if (::fstatat(dir, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
            if (auto kind = check_kind(st.st_mode); !kind)
                return std::unexpected(kind.error());
        } else if (errno != ENOENT) {
            return std::unexpected(FileCheckError::os(errno));
        }
    }
    // A set-user-ID copy of a file that a user put in their folder would be a program of the launcher's user.
    UniqueFd fd{::openat(dir, name, flags, options.mode & 0777)};
    // A caller that set `exclusive` itself gets the plain EEXIST from the next check instead.
    if (!fd && errno == EEXIST && options.replace_regular && !options.exclusive) {
        // What was not removed is named as the look before an open names it; a regular file here came meanwhile.
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            if (auto kind = check_kind(st.st_mode); !kind)
                return std::unexpected(kind.error());
        return std::unexpected(FileCheckError::os(EEXIST));
    }
    // Under O_EXCL a link at the name answers EEXIST, so ELOOP is taken for a link only without
    // it.
    if (!fd)
        return std::unexpected(!follow_links && !exclusive && errno == ELOOP ? FileCheckError::not_regular(S_IFLNK)
                                                                             : FileCheckError::os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(FileCheckError::os(errno));
    if (auto kind = check_kind(st.st_mode); !kind)
        return std::unexpected(kind.error());
    // O_TRUNC is left out of the open flags because it would act before the kind is known; the
    // file is emptied only here.
    if (options.truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
        return std::unexpected(FileCheckError::os(errno));
    clear_nonblock(fd.get());
    return fd;
}

std::expected<UniqueFd, FileCheckError> open_regular_file_for_writing(const std::filesystem::path& path,
                                                                      const WriteOptions& options) {
    return open_regular_file_for_writing_at(AT_FDCWD, path.c_str(), options);
}

// The insert asks and records in one step under the lock, so of two threads that meet the same
// path at once just one gets true.
bool OddFileNotes::first_meeting(const std::filesystem::path& path) {
    std::lock_guard lock{mutex_};
    return met_.insert(path).second;
}

// Forgetting the path makes its next meeting count as the first again. The empty test spares the
// path comparisons while nothing odd is noted.
void OddFileNotes::written(const std::filesystem::path& path) {
    std::lock_guard lock{mutex_};
    if (!met_.empty())
        met_.erase(path);
}

// `size` counts down what is still to copy. Both ways of copying move the descriptors' own
// offsets, so plain reads and writes can take over exactly where the kernel stopped.
int copy_file_bytes(int in, int out, std::uint64_t size) {
    // A large piece per call: the kernel copies it without a round trip through this process.
    constexpr std::uint64_t KernelPiece = std::uint64_t{1} << 30;
    bool kernel_copy = true;
    while (size > 0) {
        if (kernel_copy) {
            const ssize_t n =
                ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(std::min(size, KernelPiece)), 0);
            if (n > 0) {
                size -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0)
                return 0;  // it shrank meanwhile
            if (errno == EINTR)
                continue;
            // EPERM: a sandbox's system-call filter may refuse the call itself; a file truly not writable refuses the
            // plain write below the same way.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return errno;
            // There is no `continue` here: the same round goes on with a plain read, and later
            // rounds do not try the kernel again.
            kernel_copy = false;
        }
        char buffer[1 << 16];
        // The piece is capped by `size`, so nothing past the requested amount is taken: 100000
        // bytes are read as at most 65536 and then the rest.
        const ssize_t got = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer)));
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write may take only part of the buffer; the rest must go out before the next read
        // overwrites it.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            // A write that takes nothing sets no errno and would repeat forever, so it is turned
            // into an error.
            if (put == 0)
                return EIO;
            done += put;
        }
        size -= static_cast<std::uint64_t>(got);
    }
    return 0;
}

}  // namespace qm
