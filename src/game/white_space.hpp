#pragma once
// White space as Unicode defines it (the White_Space property), not only the ASCII blank: ids and
// settings typed or pasted by the player may carry no-break spaces and the like.
#include <string_view>

namespace qm::game {

bool is_white_space(char32_t code_point);
// `text` without leading and trailing white space. Bytes that are not valid UTF-8 count as
// ordinary characters.
std::string_view trim_white_space(std::string_view text);
// True when `text` holds no character but white space (the empty text included).
inline bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

}  // namespace qm::game
