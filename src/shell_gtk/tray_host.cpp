#include "shell_gtk/tray_host.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell_gtk/gobject_ptr.hpp"

namespace qm::gtk {
namespace {

constexpr const char* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

GVariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply, std::chrono::milliseconds timeout, GErrorPtr& error) {
    GError* raw = nullptr;
    GVariantPtr answer{g_dbus_connection_call_sync(bus, name, path, interface, method, args, reply,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()),
                                                   nullptr, &raw)};
    error.reset(raw);
    return answer;
}

bool status_notifier_host_registered(const TrayHostTiming& timing) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
    GErrorPtr error{raw};
    if (!bus)
        return false;
    GVariantPtr owned =
        call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
             g_variant_new("(s)", WatcherName), G_VARIANT_TYPE("(b)"), timing.WatcherAnswer, error);
    gboolean has_owner = FALSE;
    if (owned)
        g_variant_get(owned.get(), "(b)", &has_owner);
    if (!has_owner)
        return false;
    GVariantPtr answer = call(bus.get(), WatcherName, WatcherPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", WatcherName, "IsStatusNotifierHostRegistered"),
                              G_VARIANT_TYPE("(v)"), timing.WatcherAnswer, error);
    // A watcher that does not say (no answer in time, no such property): nothing says there is no host.
    if (!answer)
        return true;
    GVariant* value = nullptr;
    g_variant_get(answer.get(), "(v)", &value);
    GVariantPtr registered{value};
    return g_variant_is_of_type(registered.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(registered.get());
}

bool system_tray_on_screen() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace

bool tray_icon_can_be_shown(const TrayHostTiming& timing) {
    return system_tray_on_screen() || status_notifier_host_registered(timing);
}

}  // namespace qm::gtk
