#pragma once
// A write that fails as on a full disk, for a regular file: while a NoFileGrowth lives, no file of the process may
// grow (the file-size limit is 0), so a write fails with EFBIG. The signal that would end the process is ignored
// meanwhile. Root ignores permission bits but not this limit.
#include <sys/resource.h>

#include <csignal>

namespace qm::test {

class NoFileGrowth {
public:
    NoFileGrowth() {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, old_limit_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileGrowth() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

private:
    rlimit old_limit_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace qm::test
