#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::app {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> config_home();
// data_home()/<identifier>/logs
std::optional<std::filesystem::path> log_dir_for(std::string_view identifier);
// The running program's executable.
std::optional<std::filesystem::path> current_exe();

}  // namespace qm::app
