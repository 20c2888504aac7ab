#include "game/white_space.hpp"

namespace qm::game {
namespace {

// Decodes the UTF-8 sequence at the front of `s`; answers its length, or 1 with `cp` set to an
// impossible value when the byte does not start a valid sequence.
std::size_t decode(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07;
    } else {
        cp = 0xFFFFFFFF;
        return 1;
    }
    if (s.size() < len) {
        cp = 0xFFFFFFFF;
        return 1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            cp = 0xFFFFFFFF;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = decode(text.substr(i), cp);
        if (!is_white_space(cp)) {
            if (begin == text.size())
                begin = i;
            end = i + len;
        }
        i += len;
    }
    return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

}  // namespace qm::game
