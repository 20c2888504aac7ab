#pragma once
#include <optional>

#include "shell/shell.hpp"

namespace qm::app {

// Shows, restores and focuses the window labelled "main".
shell::Status show_main_window(const shell::AppHandle& app);
// Hides the window labelled "main"; it keeps existing and its page keeps running.
shell::Status hide_main_window(const shell::AppHandle& app);
// The page's hide: as hide_main_window, except that a minimised main window stays minimised (in the task bar)
// while no tray icon can be shown, since nothing could bring a hidden one back.
shell::Status hide_main_window_unless_stranded(const shell::AppHandle& app);

// A rectangle of the screen, in the desktop's logical pixels.
struct ScreenArea {
    shell::Position position;
    shell::Size size;
};

// The size a window's page gets on a work area (the part of a monitor that panels and docks leave free): the size
// it asks for where the work area holds it inside the window manager's frame (`decoration`: what the frame adds
// to the page's size), else as much of it as the work area holds, so that no part of the window lies off screen.
shell::Size page_size_within(shell::Size wanted, shell::Size decoration, const ScreenArea& work_area);

// Where a window's frame must move so that it lies inside the work area (as much of it as fits, from its top-left
// corner); nullopt when it lies inside already.
std::optional<shell::Position> frame_position_within(const ScreenArea& frame, const ScreenArea& work_area);

}  // namespace qm::app
