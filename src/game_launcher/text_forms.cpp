#include "game_launcher/text_forms.hpp"

#include <cstdint>
#include <optional>

#include "util/text.hpp"

namespace qm::game_launcher {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character at `pos`; nullopt for an invalid or truncated sequence.
std::optional<std::uint32_t> decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    std::uint32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    return c;
}

// Byte offset of the start of the character that ends at `end` (exclusive).
std::size_t start_of_last(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return start;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        const auto c = decode_at(text, begin, length);
        if (!c || !is_white_space(*c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = start_of_last(text, end);
        std::size_t length = 0;
        const auto c = decode_at(text, start, length);
        if (!c || start + length != end || !is_white_space(*c))
            break;
        end = start;
    }
    return std::string{text.substr(begin, end - begin)};
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    out += '\'';
    return out;
}

std::string powershell_quote(std::string_view text) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
            continue;
        }
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            const std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            i += 2;
            continue;
        }
        out += text[i];
    }
    out += '\'';
    return out;
}

std::expected<void, std::string> check_install_dir(std::string_view install_dir) {
    if (trim_white_space(install_dir).empty())
        return std::unexpected("Install folder is not set");
    if (install_dir.front() != '/')
        return std::unexpected("Install folder is not an absolute path: " + quote_debug(install_dir));
    return {};
}

}  // namespace qm::game_launcher
