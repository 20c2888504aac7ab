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

}  // namespace qm
