/*
 * Drains two descriptors in one poll loop, so a child that fills one pipe cannot stall while the
 * reader waits on the other. A read that gives end of file or an error other than EINTR sets that
 * entry to -1, which poll skips. Text gathered before the limit is returned either way.
 */
#include "support/child_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qm::test {

ChildOutput read_until_closed(int out_fd, int err_fd, std::chrono::milliseconds limit) {
    ChildOutput got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&got.out, &got.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A rest below one millisecond truncates to 0 and ends here too, so poll never gets a
        // negative timeout, which would wait without end.
        if (left.count() <= 0)
            return got;
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            return got;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0)
                into[i]->append(buffer, static_cast<std::size_t>(n));
            else
                fds[i].fd = -1;
        }
    }
    got.closed = true;
    return got;
}

}  // namespace qm::test
