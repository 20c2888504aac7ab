#pragma once
#include <string>
#include <system_error>

namespace qm {

// "<system message> (os error N)": how every operating-system failure reads in logs and replies.
std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& ec) {
    return os_error_text(ec.value());
}
// The calling thread's current errno.
std::string last_os_error_text();

}  // namespace qm
