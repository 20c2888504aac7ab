#pragma once
// Writes that fail as on a full disk, for regular files: while a FileSizeLimit lives, no file of the process may grow
// past `bytes` (the file-size limit), so such a write fails with EFBIG. The signal that would end the process is
// ignored meanwhile. Root ignores permission bits but not this limit.
#include <sys/resource.h>

#include <csignal>

namespace qm::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, old_limit_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_limit_{};
    void (*old_handler_)(int) = nullptr;
};

// No file of the process may grow at all.
class NoFileGrowth : public FileSizeLimit {
public:
    NoFileGrowth() : FileSizeLimit(0) {}
};

}  // namespace qm::test
