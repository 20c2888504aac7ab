#pragma once
// A write lease on a file (fcntl F_SETLEASE), as a file server or a backup tool takes one: while it holds, every open
// of the file for reading that does not wait (the launcher opens game files with O_NONBLOCK) fails with EWOULDBLOCK and
// turns the lease into one being broken, and a stat or a rename does not touch it. So a file under a lease tells
// whether anyone opened it, and it is a file a root process cannot read, where permission bits stop no root.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "util/fd.hpp"

namespace qm::test {

class FileLease {
public:
    // Takes the lease; taken() tells whether the file system gave it. The kernel tells the holder of an open with
    // SIGIO, whose default ends the process: the test process ignores it from its first lease on.
    explicit FileLease(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        ::signal(SIGIO, SIG_IGN);
        taken_ = fd_ && ::fcntl(fd_.get(), F_SETLEASE, F_WRLCK) == 0;
    }
    ~FileLease() {
        if (taken_)
            (void)::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
    }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;

    bool taken() const { return taken_; }
    // False once anyone has opened the file since the lease was taken.
    bool intact() const { return taken_ && ::fcntl(fd_.get(), F_GETLEASE) == F_WRLCK; }

private:
    UniqueFd fd_;
    bool taken_ = false;
};

}  // namespace qm::test
