#pragma once
#include <span>
#include <string>
#include <string_view>

namespace qm {

// What quote_debug quotes: a path escapes its apostrophes too, as the settings and the system report show paths.
enum class QuoteAs { Text, Path };

// The text between double quotes with ", \ and control characters escaped (\n, \r, \t, \0,
// \u{hex}); bytes that are not valid UTF-8 become \xNN (upper-case digits). This is how paths and
// values are quoted in log lines and error texts.
std::string quote_debug(std::string_view text, QuoteAs as = QuoteAs::Text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The one UTF-8 decoder: length of the valid sequence at the front of `s` (its code point in `cp`), 0 when the
// front byte does not start one (overlong forms, surrogates and truncated sequences included). Each caller decides
// what an invalid byte becomes: an escape, U+FFFD, or an ordinary character.
std::size_t utf8_sequence(std::string_view s, char32_t& cp);
// The C0 and C1 control characters and DEL: what a terminal may act on, so quoted and logged texts escape them.
constexpr bool is_control(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
}
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// White space as Unicode defines it (the White_Space property), not only the ASCII blank: ids, hashes and settings
// typed or pasted by the player, or sent by a server, may carry no-break spaces and the like.
bool is_white_space(char32_t code_point);
// `text` without leading and trailing white space. Bytes that are not valid UTF-8 are ordinary characters.
std::string_view trim_white_space(std::string_view text);
// True when `text` holds no character but white space (the empty text included).
inline bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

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
// Two lower-case hexadecimal digits per byte: a digest as manifests and the download logs write it.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace qm
