#pragma once
#include "shell/shell.hpp"

namespace qm::app {

// Shows, restores and focuses the window labelled "main".
shell::Status show_main_window(const shell::AppHandle& app);
// Hides the window labelled "main"; it keeps existing and its page keeps running.
shell::Status hide_main_window(const shell::AppHandle& app);

}  // namespace qm::app
