#pragma once
// Ids and settings typed or pasted by the player are trimmed of Unicode white space, not only of the ASCII blank;
// the game module uses the launcher's one definition of it.
#include "util/text.hpp"

namespace qm::game {

using qm::is_blank;
using qm::is_white_space;
using qm::trim_white_space;

}  // namespace qm::game
