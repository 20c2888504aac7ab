#pragma once
// Makes one system call fail in this process and every process it starts afterwards, as an older
// kernel (ENOSYS) or a sandbox's system-call filter (ENOSYS or EPERM) makes it fail. Irreversible:
// use it in a process of its own (a death test's child, or the refuse-syscall program).
#include <optional>
#include <string_view>

namespace qm::test {

// The call's number for the names the tests use ("pidfd_open", "faccessat2", "getrandom", "renameat2",
// "copy_file_range", "flock").
std::optional<long> system_call_number(std::string_view name);
// "ENOSYS", "EPERM", "ENOLCK" or a number.
std::optional<int> error_number(std::string_view name);

// Installs the filter; false (errno set) when the kernel refuses it.
bool refuse_system_call(long number, int error);

}  // namespace qm::test
