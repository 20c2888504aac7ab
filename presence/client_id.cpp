/*
 * Turns the text of an application id into a 64-bit number, giving up at the first rule the text
 * breaks.
 */
#include "presence/client_id.hpp"

#include <limits>

namespace qm::discord {

std::expected<std::uint64_t, std::string> parse_application_id(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::unexpected("invalid digit found in string");
    }
    for (char const c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
    }
    constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char const c : digits) {
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. After
        // 1844674407370955161 a final 5 gives exactly the maximum and passes; a final 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (Max - digit) / 10) {
            return std::unexpected("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace qm::discord
