#pragma once
#include <string>
#include <string_view>

namespace qm {

// The text between double quotes with ", \ and control characters escaped (\n, \r, \t, \0,
// \u{hex}); bytes that are not valid UTF-8 become \xNN. This is how paths and values are
// quoted in log lines and error texts.
std::string quote_debug(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence at the front of `s` (its code point in `cp`), 0 if invalid.
std::size_t utf8_sequence(std::string_view s, char32_t& cp);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Identifiers (header names, schemes, ids, hash digits) are folded and classified in ASCII: <cctype> follows the
// player's locale, where tr_TR lower-cases "I" to a dotless i (so "SIGNATURE" never matches "signature") and a
// single-byte locale counts accented bytes as letters.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Equal once ASCII letters are lower-cased on both sides.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace qm
