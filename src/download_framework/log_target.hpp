#pragma once
// The log target of this part of the launcher: the name its log lines are filed under.
#include <string_view>

namespace qm::download_framework {

inline constexpr std::string_view Target = "app_lib::download_framework";
// The download stage and the progress monitor log as part of the install pipeline.
inline constexpr std::string_view DownloadTarget = "app_lib::download";

}  // namespace qm::download_framework
