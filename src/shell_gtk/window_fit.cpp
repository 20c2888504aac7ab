#include "shell_gtk/window_fit.hpp"

#include "app/window.hpp"
#include "logger/log.hpp"

namespace qm::gtk {
namespace {

// The monitor under the window once it is on screen; before that, where the window manager most likely puts a new
// window: the primary monitor, else the first.
GdkMonitor* monitor_for(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && gtk_widget_get_mapped(window))
        if (GdkMonitor* under = gdk_display_get_monitor_at_window(display, gdk))
            return under;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

app::ScreenArea area_of(const GdkRectangle& r) {
    return {{r.x, r.y}, {r.width, r.height}};
}

}  // namespace

void fit_to_work_area(GtkWindow* window, GtkWidget* page, ScreenFit& fit, std::string_view label) {
    GtkWidget* widget = GTK_WIDGET(window);
    const bool mapped = gtk_widget_get_mapped(widget);
    if (!fit.fixed_size && fit.placed)
        return;
    GdkMonitor* monitor = monitor_for(widget);
    if (!monitor)
        return;
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);

    // The window manager's frame (title bar, borders) is known once the window is on screen: what it adds to the
    // page is what the page's size must leave free of the work area.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkRectangle frame{};
    shell::Size decoration{};
    if (mapped && gdk) {
        gdk_window_get_frame_extents(gdk, &frame);
        decoration = {frame.width - gtk_widget_get_allocated_width(page),
                      frame.height - gtk_widget_get_allocated_height(page)};
    }
    const shell::Size size = app::page_size_within(fit.wanted, decoration, area_of(work));
    if (size != fit.given) {
        // Said once the frame is known, when the size is the one the window keeps.
        if (mapped && size != fit.wanted)
            log::info(
                "app_lib::shell",
                "The work area of the screen ({}x{} at {},{}) does not hold the window {} at {}x{} with its frame: "
                "its page takes {}x{}",
                work.width, work.height, work.x, work.y, label, fit.wanted.width, fit.wanted.height, size.width,
                size.height);
        if (fit.fixed_size)
            gtk_widget_set_size_request(page, size.width, size.height);
        else if (mapped)
            gtk_window_resize(window, size.width, size.height);
        else
            gtk_window_set_default_size(window, size.width, size.height);
        fit.given = size;
    }
    if (!mapped || !gdk)
        return;
    fit.placed = true;
    const app::ScreenArea sized{{frame.x, frame.y}, {size.width + decoration.width, size.height + decoration.height}};
    if (const auto inside = app::frame_position_within(sized, area_of(work)))
        gtk_window_move(window, inside->x, inside->y);
}

}  // namespace qm::gtk
