/*
 * Writes a chain of errors to the log, one line each, and formats byte counts for display.
 */
#include "logger/log_util.hpp"

#include <fmt/format.h>

#include "logger/log.hpp"

namespace qm {

void log_exception(const ErrorChain& error, const std::optional<LogContext>& context) {
    const std::string prefix = context ? context->text() + " " : std::string{};
    // The index doubles as the number of the cause, so the first cause is 1. An empty chain logs
    // nothing.
    for (std::size_t i = 0; i < error.texts.size(); ++i) {
        if (i == 0)
            log::error("app_lib::logger", "{}Exception: {}", prefix, error.texts[i]);
        else
            log::error("app_lib::logger", "{}Caused by ({}): {}", prefix, i, error.texts[i]);
    }
}

std::string format_bytes(std::uint64_t bytes) {
    constexpr double K = 1024.0;
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    static constexpr const char* Units[] = {"KB", "MB", "GB", "TB"};
    double divisor = K;
    int unit = 0;
    // Stops at TB, so larger values just grow. 1048576 gives "1.00 MB", but 1048575 stays in KB
    // and rounds to "1024.00 KB".
    while (unit < 3 && static_cast<double>(bytes) >= divisor * K) {
        divisor *= K;
        ++unit;
    }
    return fmt::format("{:.2f} {}", static_cast<double>(bytes) / divisor, Units[unit]);
}

}  // namespace qm
