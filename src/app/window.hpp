#pragma once
#include "shell/shell.hpp"

namespace qm::app {

// Shows, restores and focuses the window labelled "main".
shell::Status show_main_window(const shell::AppHandle& app);
// Hides the window labelled "main"; it keeps existing and its page keeps running.
shell::Status hide_main_window(const shell::AppHandle& app);
// The page's hide: as hide_main_window, except that a minimised main window stays minimised (in the task bar)
// while no tray icon can be shown, since nothing could bring a hidden one back.
shell::Status hide_main_window_unless_stranded(const shell::AppHandle& app);

}  // namespace qm::app
