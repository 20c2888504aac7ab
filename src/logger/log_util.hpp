#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logger/log_context.hpp"

namespace qm {

// An error and the chain of errors that caused it, outermost first.
struct ErrorChain {
    std::vector<std::string> texts;
};

// One Error line "Exception: <first>" and one "Caused by (N): <text>" per cause.
void log_exception(const ErrorChain& error, const std::optional<LogContext>& context = std::nullopt);

// "1023 B", "1.50 KB", "16777216.00 TB" (base 1024).
std::string format_bytes(std::uint64_t bytes);

}  // namespace qm
