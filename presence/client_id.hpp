#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::discord {

// Reads a Discord application id: decimal digits with at most one leading '+', no blanks, no sign '-'.
// The error is the reason alone ("invalid digit found in string", ...); callers put their own prefix in front.
std::expected<std::uint64_t, std::string> parse_application_id(std::string_view text);

}  // namespace qm::discord
