#pragma once
// Files whose names come from outside (the settings file, a game folder's files, the files of the log folder): only
// a regular file is ever read or written, it is opened without blocking, so a named pipe or a device under the name
// never holds the caller, and never more than a stated size is read or copied. Every open of such a name in the
// launcher goes through here (scripts/check-raw-opens keeps it so).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "util/fd.hpp"

namespace qm {

class FileCheckError {
public:
    enum class Kind {
        Os,          // the operating system refused (a folder in the file's place is EISDIR)
        NotRegular,  // a named pipe, a device or a socket
        TooLarge,    // a regular file over the limit
    };

    static FileCheckError os(int error_number) { return {Kind::Os, error_number, 0, 0, 0}; }
    // `mode` as stat(2) gives it; a symbolic link counts here too, where links are not followed.
    static FileCheckError not_regular(mode_t mode) { return {Kind::NotRegular, 0, mode, 0, 0}; }
    static FileCheckError too_large(std::uint64_t size, std::uint64_t limit) {
        return {Kind::TooLarge, 0, 0, size, limit};
    }

    Kind kind() const { return kind_; }
    int os_error() const { return os_error_; }
    // "Permission denied (os error 13)", "not a regular file (a named pipe)",
    // "the file holds 2147483648 bytes, more than the limit of 1048576".
    std::string text() const;

private:
    FileCheckError(Kind kind, int os_error, mode_t mode, std::uint64_t size, std::uint64_t limit)
        : kind_(kind), os_error_(os_error), mode_(mode), size_(size), limit_(limit) {}
    Kind kind_;
    int os_error_;
    mode_t mode_;
    std::uint64_t size_;
    std::uint64_t limit_;
};

// A regular file open for reading, with its size when it was opened: a reader takes at most that many bytes, so a
// file that keeps growing meanwhile still ends.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens `path` for reading (links followed) when it names a regular file. Nothing else is opened: a folder answers
// the error EISDIR, a named pipe, device or socket Kind::NotRegular.
std::expected<RegularFile, FileCheckError> open_regular_file(const std::filesystem::path& path);

// The same for `name` in the open folder `dir` (AT_FDCWD: the working folder). Without `follow_links` a link under
// the name is refused as Kind::NotRegular ("a symbolic link"), never followed.
std::expected<RegularFile, FileCheckError> open_regular_file_at(int dir, const char* name, bool follow_links = true);

// The content of the regular file at `path` when it holds at most `limit` bytes; a larger one is refused without
// being read.
std::expected<std::string, FileCheckError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
// The same for a file already open: for a caller that looks at the open descriptor (its owner, its mode) first.
std::expected<std::string, FileCheckError> read_regular_file(RegularFile& file, std::uint64_t limit);

// How a file is opened for writing.
struct WriteOptions {
    bool append = false;       // every write goes to the end (O_APPEND)
    bool truncate = false;     // an existing file is emptied, once it is known to be a regular file
    bool exclusive = false;    // the file is made new (O_EXCL): nothing that stands under the name is opened
    bool follow_links = true;  // false: a link under the name is refused, never followed
    bool readable = false;     // opened for reading too
    bool create = true;        // false: a missing file is not made (the open fails with ENOENT)
    // Anything but a regular file or a folder under the name (a link included, never followed) is removed first and
    // the file made anew: for a folder the caller owns, where nothing else belongs under the name.
    bool replace_other_kinds = false;
    // A regular file under the name is removed first and the file made anew, exclusively: what stands there (a hard
    // link to a file elsewhere, put there by the folder's owner) is never written into. Anything else under the name
    // is refused as without it, unless `replace_other_kinds`.
    bool replace_regular = false;
    // Of a new file, less the umask. Only the nine permission bits count: no file is made set-user-ID, set-group-ID
    // or sticky.
    mode_t mode = 0666;
};

// Opens `path` for writing when it names a regular file, or creates it when nothing is there (unless not `create`).
// Nothing else is opened or changed (unless `replace_other_kinds`): a folder answers EISDIR, a named pipe, device or
// socket (and, without `follow_links`, a link) Kind::NotRegular. The look comes before the open (opening a device can
// itself have effects), and the open does not block either, so something swapped in meanwhile is refused too.
std::expected<UniqueFd, FileCheckError> open_regular_file_for_writing(const std::filesystem::path& path,
                                                                      const WriteOptions& options = {});
// The same for `name` in the open folder `dir` (AT_FDCWD: the working folder).
std::expected<UniqueFd, FileCheckError> open_regular_file_for_writing_at(int dir, const char* name,
                                                                         const WriteOptions& options = {});

// Names that a writer which keeps coming back (a journal takes a line at every event) found not to be regular files:
// each is named in one warning, not at every meeting, until it takes a write again.
class OddFileNotes {
public:
    // True the first time `path` is met since it last took a write.
    bool first_meeting(const std::filesystem::path& path);
    void written(const std::filesystem::path& path);

private:
    std::mutex mutex_;
    std::set<std::filesystem::path> met_;
};

// Copies at most `size` bytes from `in` (at its offset) to `out` (at its offset): the kernel copies (or clones) where
// the file systems allow it, plain reads and writes otherwise. A source that ends earlier ends the copy. Answers 0 or
// the errno of the failure.
int copy_file_bytes(int in, int out, std::uint64_t size);

}  // namespace qm
