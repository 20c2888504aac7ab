/*
 * Turns what GTK and GDK report about a window and the desktop into plain shell structures. GDK
 * gives positions and sizes in logical units, so the readers multiply them by an integer scale
 * factor to get device pixels. Both readers describe monitors through the same helper, which keeps
 * names and units alike in a window's state and in the desktop list. Nothing is cached: each call
 * asks GTK again.
 */
#include "shell_gtk/window_queries.hpp"

#include <algorithm>
#include <string>

#include "shell_gtk/gobject_ptr.hpp"
#include "util/text.hpp"

namespace qm::gtk {
namespace {

// The index serves only for the name, when GDK knows no model or an empty one. A monitor at 1920,0
// of 1920x1080 with scale 2 comes out at 3840,0 with 3840x2160.
shell::Monitor monitor_of(GdkMonitor* monitor, int index) {
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    return shell::Monitor{.name = model && *model ? std::string{model} : "monitor " + std::to_string(index),
                          .position = {geometry.x * scale, geometry.y * scale},
                          .size = {geometry.width * scale, geometry.height * scale},
                          .scale_factor = static_cast<double>(scale),
                          .work_position = {work.x * scale, work.y * scale},
                          .work_size = {work.width * scale, work.height * scale}};
}

// Compares pointers, as GDK keeps one object for each connected monitor.
int index_of(GdkDisplay* display, GdkMonitor* monitor) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        if (gdk_display_get_monitor(display, i) == monitor)
            return i;
    return 0;
}

// The desktop's theme is dark when it asks applications for dark or names a dark theme.
std::string desktop_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return "light";
    // g_object_get writes through these pointers without type checks, so the flag has to be a
    // gboolean, not a bool. The name comes back as a new copy that the caller must free.
    gboolean prefer_dark = FALSE;
    gchar* raw_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &raw_name, nullptr);
    GCharPtr name{raw_name};
    const std::string lower = ascii_lower(name ? name.get() : "");
    // Any theme name with "dark" in it counts, in any case: "Adwaita-dark" gives "dark" even when
    // the preference is off.
    return prefer_dark || lower.contains("dark") ? "dark" : "light";
}

}  // namespace

// Works before the window is realized too. There is no GdkWindow then, so the flags read from its
// state are false, the outer rectangle equals the inner one and the monitor keeps its default.
shell::WindowState read_window_state(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    shell::WindowState s;
    const char* title = gtk_window_get_title(window);
    s.title = title ? title : "";
    int x = 0, y = 0;
    if (gdk)
        gdk_window_get_origin(gdk, &x, &y);
    else
        gtk_window_get_position(window, &x, &y);
    s.inner_position = {x * scale, y * scale};
    s.inner_size = {gtk_widget_get_allocated_width(widget) * scale, gtk_widget_get_allocated_height(widget) * scale};
    // The frame extents take in the window manager's title bar and borders, which the inner
    // rectangle leaves out.
    if (gdk) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        s.outer_position = {frame.x * scale, frame.y * scale};
        s.outer_size = {frame.width * scale, frame.height * scale};
        GdkDisplay* display = gdk_window_get_display(gdk);
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk))
            s.monitor = monitor_of(monitor, index_of(display, monitor));
    } else {
        s.outer_position = s.inner_position;
        s.outer_size = s.inner_size;
    }
    s.scale_factor = static_cast<double>(scale);
    s.theme = desktop_theme();
    s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    s.closable = gtk_window_get_deletable(window);
    s.decorated = gtk_window_get_decorated(window);
    s.enabled = gtk_widget_get_sensitive(widget);
    s.focused = gtk_window_is_active(window);
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.resizable = gtk_window_get_resizable(window);
    // GTK lets the user maximise exactly the windows that may be resized.
    s.maximizable = s.resizable;
    s.maximized = gtk_window_is_maximized(window);
    s.minimizable = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
    s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.visible = gtk_widget_get_visible(widget);
    return s;
}

shell::Desktop read_desktop() {
    shell::Desktop desktop;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return desktop;
    // May be null, as not every desktop names a primary monitor; desktop.primary then keeps its
    // default.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        // Taken before the push, so the current size is the index this monitor is about to get.
        if (monitor == primary)
            desktop.primary = desktop.monitors.size();
        desktop.monitors.push_back(monitor_of(monitor, i));
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* under = gdk_display_get_monitor_at_point(display, x, y);
            // The pointer is scaled by the monitor it is on: 500,300 on a monitor with scale 2
            // becomes 1000,600.
            const int scale = under ? std::max(1, gdk_monitor_get_scale_factor(under)) : 1;
            desktop.cursor = {x * scale, y * scale};
        }
    }
    return desktop;
}

void toggle_window_maximize(GtkWindow* window) {
    if (!gtk_window_get_resizable(window))
        return;
    // Both calls only ask the window manager. The maximised state changes when the manager reports
    // back, so a second toggle right after the first may still see the old state.
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

}  // namespace qm::gtk
