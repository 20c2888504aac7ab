#pragma once
#include <ctime>
#include <string>

namespace qm {

// The local time in strftime form, e.g. "%Y-%m-%d %H:%M:%S" or "%Y%m%d_%H%M%S".
std::string format_local_time(std::time_t when, const char* format);
// The same for now.
std::string local_time_now(const char* format);

}  // namespace qm
