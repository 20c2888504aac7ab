#pragma once
// Keeps a window inside the work area of its monitor. Main thread only.
#include <gtk/gtk.h>

#include <string_view>

#include "shell/shell.hpp"

namespace qm::gtk {

// What a window asks of the screen, and what the last fit gave it.
struct ScreenFit {
    shell::Size wanted;      // the page's size as the window was described
    bool fixed_size = true;  // the player cannot resize it, so the launcher sizes it on every change of screen
    bool placed = false;     // the window manager has put it on screen at least once
    shell::Size given;       // the page's size after the last fit
};

// Sizes the window's page to `fit.wanted` where the work area of the monitor under the window holds it with the
// window manager's frame, else to what the work area holds, and, once the window is on screen, moves a frame that
// lies partly outside the work area inside it. Before the window is on screen the frame is unknown and the monitor
// is the one it will most likely appear on; call again once it is mapped. A resizable window is fitted only until
// it has been on screen: from then on its size is the player's.
void fit_to_work_area(GtkWindow* window, GtkWidget* page, ScreenFit& fit, std::string_view label);

}  // namespace qm::gtk
