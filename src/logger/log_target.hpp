#pragma once
// The log target of this part of the launcher: the name its log lines are filed under.
#include <string_view>

namespace qm::logger {

inline constexpr std::string_view Target = "app_lib::logger";

}  // namespace qm::logger
