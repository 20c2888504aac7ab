#pragma once
// What the page may read of a window and of the desktop, from GTK. Main thread only.
#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace qm::gtk {

shell::WindowState read_window_state(GtkWindow* window);
shell::Desktop read_desktop();
// Maximises or restores a resizable window; a window that cannot be resized stays as it is.
void toggle_window_maximize(GtkWindow* window);

}  // namespace qm::gtk
