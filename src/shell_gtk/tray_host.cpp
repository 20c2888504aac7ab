#include "shell_gtk/tray_host.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "shell_gtk/gobject_ptr.hpp"

namespace qm::gtk {
namespace {

constexpr const char* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* HostProperty = "IsStatusNotifierHostRegistered";

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The display when it is an X display: the system tray is an X selection; elsewhere there is none.
GdkDisplay* x11_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

std::string system_tray_selection(GdkDisplay* display) {
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    return "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
}

// Asked of the X server each time rather than kept: one round trip to the display that the window
// itself lives on, and always right, whether or not the server reports owner changes.
bool system_tray_on_screen() {
    GdkDisplay* display = x11_display();
    if (!display)
        return false;
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, system_tray_selection(display).c_str());
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace

struct TrayHostWatch::Impl : std::enable_shared_from_this<TrayHostWatch::Impl> {
    enum class Host { Unknown, Registered, Absent };
    // What a GLib callback gets: the watch, if it still exists when the callback runs.
    using Weak = std::weak_ptr<Impl>;
    struct Question {
        Weak watch;
        std::uint64_t number = 0;
    };

    ~Impl() {
        g_cancellable_cancel(cancellable.get());
        forget_watcher();
        if (name_watch != 0)
            g_bus_unwatch_name(name_watch);
        if (system_tray && owner_change != 0)
            g_signal_handler_disconnect(system_tray, owner_change);
    }

    static void free_weak(gpointer data) { delete static_cast<Weak*>(data); }

    bool status_notifier_host() const { return !watcher_known || (!watcher.empty() && host != Host::Absent); }

    void watch_system_tray() {
        GdkDisplay* display = x11_display();
        if (!display)
            return;
        // A clipboard of that selection asks the display to report its owner changes.
        system_tray =
            gtk_clipboard_get_for_display(display, gdk_atom_intern(system_tray_selection(display).c_str(), FALSE));
        owner_change = g_signal_connect(
            system_tray, "owner-change",
            as_callback(+[](GtkClipboard*, GdkEvent*, gpointer data) { static_cast<Impl*>(data)->changed(); }), this);
    }

    static void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak{static_cast<Weak*>(data)};
        GError* raw = nullptr;
        GObjectPtr<GDBusConnection> bus{g_bus_get_finish(result, &raw)};
        GErrorPtr error{raw};
        auto self = weak->lock();
        if (!self)
            return;
        if (!bus) {
            // No session bus: no watcher either.
            self->watcher_known = true;
            self->changed();
            return;
        }
        self->bus = std::move(bus);
        self->name_watch = g_bus_watch_name_on_connection(self->bus.get(), WatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                          &Impl::watcher_appeared, &Impl::watcher_vanished,
                                                          new Weak(self), &Impl::free_weak);
    }

    static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        auto self = static_cast<Weak*>(data)->lock();
        if (!self)
            return;
        self->forget_watcher();
        self->watcher_known = true;
        self->watcher = owner;
        self->host = Host::Unknown;
        // A host that comes or goes is announced by the watcher; some watchers say it as a changed
        // property instead. Either way the property is read again.
        const std::array<std::array<const char*, 3>, 3> signals = {{
            {WatcherName, "StatusNotifierHostRegistered", nullptr},
            {WatcherName, "StatusNotifierHostUnregistered", nullptr},
            {PropertiesInterface, "PropertiesChanged", WatcherName},
        }};
        for (std::size_t i = 0; i < signals.size(); ++i)
            self->subscriptions[i] = g_dbus_connection_signal_subscribe(
                bus, owner, signals[i][0], signals[i][1], WatcherPath, signals[i][2], G_DBUS_SIGNAL_FLAGS_NONE,
                &Impl::host_signal, new Weak(self), &Impl::free_weak);
        self->ask_for_host();
        self->changed();
    }

    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto self = static_cast<Weak*>(data)->lock();
        if (!self)
            return;
        self->forget_watcher();
        self->watcher_known = true;
        self->changed();
    }

    static void host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock())
            self->ask_for_host();
    }

    void ask_for_host() {
        // No time limit: a watcher that answers late still gives the answer, and until it does the
        // answer stays what it was.
        g_dbus_connection_call(bus.get(), watcher.c_str(), WatcherPath, PropertiesInterface, "Get",
                               g_variant_new("(ss)", WatcherName, HostProperty), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, cancellable.get(), &Impl::host_answered,
                               new Question{weak_from_this(), ++question});
    }

    static void host_answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Question> asked{static_cast<Question*>(data)};
        GError* raw = nullptr;
        GVariantPtr answer{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw)};
        GErrorPtr error{raw};
        auto self = asked->watch.lock();
        // An answer to an earlier question, or about a watcher that has gone since, is out of date.
        if (!self || asked->number != self->question)
            return;
        if (answer) {
            GVariant* value = nullptr;
            g_variant_get(answer.get(), "(v)", &value);
            GVariantPtr registered{value};
            self->host = g_variant_is_of_type(registered.get(), G_VARIANT_TYPE_BOOLEAN) &&
                                 g_variant_get_boolean(registered.get())
                             ? Host::Registered
                             : Host::Absent;
        } else {
            // A watcher that does not say (no such property, an error): nothing says there is no host.
            self->host = Host::Unknown;
        }
        self->changed();
    }

    void forget_watcher() {
        for (guint& id : subscriptions) {
            if (id != 0 && bus)
                g_dbus_connection_signal_unsubscribe(bus.get(), id);
            id = 0;
        }
        watcher.clear();
        host = Host::Unknown;
        ++question;
    }

    std::function<void()> changed;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GDBusConnection> bus;
    guint name_watch = 0;
    std::array<guint, 3> subscriptions{};
    bool watcher_known = false;  // the bus has said whether a watcher holds its name
    std::string watcher;         // its unique name on the bus while it does
    Host host = Host::Unknown;
    std::uint64_t question = 0;  // the latest read of the host property
    GtkClipboard* system_tray = nullptr;
    gulong owner_change = 0;
};

std::unique_ptr<TrayHostWatch> TrayHostWatch::start(std::function<void()> changed) {
    std::unique_ptr<TrayHostWatch> watch{new TrayHostWatch()};
    watch->impl_ = std::make_shared<Impl>();
    Impl& impl = *watch->impl_;
    impl.changed = std::move(changed);
    impl.watch_system_tray();
    g_bus_get(G_BUS_TYPE_SESSION, impl.cancellable.get(), &Impl::bus_ready, new Impl::Weak(watch->impl_));
    return watch;
}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::icon_can_be_shown() const {
    return system_tray_on_screen() || impl_->status_notifier_host();
}

void TrayHostWatch::flush_bus(std::chrono::milliseconds limit) {
    if (!impl_->bus)
        return;
    // On a pool thread, so that a bus that takes nothing more cannot keep the launcher from ending.
    auto flushed = rt::spawn_with_result(
        [bus = std::shared_ptr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(impl_->bus.get())), GObjectUnref{})] {
            g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
        });
    (void)flushed.wait_for(limit);
}

}  // namespace qm::gtk
