/*
 * Formats a time as local text; localtime_r fills a tm on the stack, so concurrent calls share no
 * result buffer.
 */
#include "logger/local_time.hpp"

namespace qm::logger {

std::string local_timestamp(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string local_timestamp_now() {
    return local_timestamp(std::time(nullptr));
}

}  // namespace qm::logger
