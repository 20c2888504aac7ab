#pragma once
// Reading files whose names come from outside (the settings file, a game folder's record, the files of the log
// folder): only a regular file is ever read, it is opened without blocking, so a named pipe or a device under the
// name never holds the reader, and never more than a stated size is read.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The content of the regular file at `path` when it holds at most `limit` bytes; a larger one is refused without
// being read.
std::expected<std::string, FileCheckError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace qm
