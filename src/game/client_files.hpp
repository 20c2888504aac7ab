#pragma once
// Files of a Zerith game folder that both the Download and the client's fixes name.
#include <string_view>

namespace qm::game {

// The flicker fix's source, a game file of the manifest: the fix copies it over the client's own "system.cfg". Relative
// to the game folder, "/"-separated.
inline constexpr std::string_view FlickerFixSource = "!fixes/system.cfg";

}  // namespace qm::game
