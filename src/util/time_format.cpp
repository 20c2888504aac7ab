/*
 * Formats a time in the machine's local zone through strftime; a text needing more than 127
 * characters comes back empty.
 */
#include "util/time_format.hpp"

namespace qm {

std::string format_local_time(std::time_t when, const char* format) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[128];
    const std::size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string{text, n};
}

std::string local_time_now(const char* format) {
    return format_local_time(std::time(nullptr), format);
}

}  // namespace qm
