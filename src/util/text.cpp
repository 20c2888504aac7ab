/*
 * Decodes, checks, escapes and trims text one UTF-8 character at a time, with utf8_sequence as the
 * shared decoder. The loops peel a string_view by the length it answers and call it only while
 * bytes are left. A length of 0 marks a broken sequence, which each caller settles in its own way:
 * quote_debug prints the byte in hex, utf8_lossy puts in a replacement character, is_valid_utf8
 * answers false and trimming stops.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace qm {

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
    // `s` must not be empty. When the answer is 0, `cp` may be untouched or hold a half-built
    // value, so callers test the length first.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    // The smallest code point that needs a sequence of this length; anything below it is an
    // overlong form.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit patterns alone would let through overlong forms (C0 80 for 0), surrogates and
    // numbers past the end of Unicode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// `cp` must be a valid code point, as nothing is checked here. 0xFFFD takes the three-byte branch
// and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Bytes forming the longest prefix of a valid sequence at the front of `s` (at least 1), so that
// one broken sequence becomes one replacement character, as the Unicode standard recommends.
std::size_t invalid_run(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t want = 0;
    // The range of the second byte only. Narrowing it after E0 and F0 shuts out overlong forms,
    // after ED surrogates, and after F4 anything above 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        want = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        want = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        want = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot begin a sequence and
        // stands alone.
        return 1;
    }
    std::size_t i = 1;
    for (; i < want && i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (i == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80))
            break;
    }
    // For E2 82 41 this is 2: the broken pair becomes one replacement character and the 'A' is
    // kept.
    return i;
}

}  // namespace

std::string quote_debug(std::string_view text, QuoteAs as) {
    std::string out = "\"";
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, cp);
        // Broken bytes are escaped singly, not as a run, so that none is lost: E2 82 at the end
        // gives \xE2\x82.
        if (len == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            case '\'':
                out += as == QuoteAs::Path ? "\\'" : "'";
                break;
            default:
                if (is_control(cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        char32_t cp;
        const std::size_t len = utf8_sequence(bytes, cp);
        if (len == 0)
            return false;
        bytes.remove_prefix(len);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a replacement character takes three bytes and may stand for a single
    // one.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t cp;
        const std::size_t len = utf8_sequence(bytes, cp);
        if (len == 0) {
            append_utf8(out, 0xFFFD);
            bytes.remove_prefix(invalid_run(bytes));
        } else {
            out.append(bytes.substr(0, len));
            bytes.remove_prefix(len);
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // Answers 0 both for a broken sequence and for a character that is no white space, so either
    // one ends the trimming.
    auto white_space_at_front = [](std::string_view s) -> std::size_t {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(s, cp);
        return len != 0 && is_white_space(cp) ? len : 0;
    };
    while (!text.empty()) {
        const std::size_t len = white_space_at_front(text);
        if (len == 0)
            break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // The last character starts at most three continuation bytes before the end; a sequence that does not reach
        // exactly to the end leaves the last byte an invalid one, which is no white space.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        // For "a" followed by E3 80 80 (U+3000), `start` goes back from 3 to 1 and the length 3
        // matches the 3 bytes left, so they go. A space followed by a stray 80 gives 1 against 2
        // and stays.
        if (white_space_at_front(text.substr(start)) != text.size() - start)
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for `b` and would read past
    // a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lower_hex(std::span<const unsigned char> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // The high half comes first: 0x4F becomes "4f".
        out += Digits[b >> 4];
        out += Digits[b & 0x0F];
    }
    return out;
}

}  // namespace qm
