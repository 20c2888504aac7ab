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

}  // namespace qm
