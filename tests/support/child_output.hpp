#pragma once
// What a child process writes on its standard output and error, read from both pipes at once until it closes them.
#include <chrono>
#include <string>

namespace qm::test {

struct ChildOutput {
    std::string out;
    std::string err;
    bool closed = false;  // both were closed within the limit
};

// Reads `out_fd` and `err_fd` until both are closed, or until `limit` has passed.
ChildOutput read_until_closed(int out_fd, int err_fd, std::chrono::milliseconds limit);

}  // namespace qm::test
