/*
 * Quotes text for two kinds of shell and refuses unusable install folders, working on plain bytes
 * without changing any shared state.
 */
#include "game_launcher/text_forms.hpp"

#include "util/text.hpp"

namespace qm::game_launcher {

// Each embedded quote closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Empty text gives '', still one word.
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
        // The length test comes first so that the two bytes ahead exist. The casts matter where
        // char is signed, since 0xE2 would then compare as negative.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            const std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            // With the loop's own step this passes all three bytes of the character.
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
    // front() needs the emptiness test above. The untrimmed text is tested, so " /games" is
    // refused.
    if (install_dir.front() != '/')
        return std::unexpected("Install folder is not an absolute path: " + quote_debug(install_dir));
    return {};
}

}  // namespace qm::game_launcher
