#pragma once
// The log target of this part of the launcher: the name its log lines are filed under.
#include <string_view>

namespace qm::download {

inline constexpr std::string_view Target = "app_lib::download";

}  // namespace qm::download
