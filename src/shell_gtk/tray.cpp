#include "shell_gtk/tray.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "shell_gtk/gobject_ptr.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"

namespace qm::gtk {
namespace {

// The indicator library is opened at run time, so the launcher builds without its headers and
// runs with whichever of the two compatible libraries the desktop has.
constexpr const char* IndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

constexpr const char* IconFolderName = "quillmar-launcher";

constexpr int CategoryApplicationStatus = 0;
constexpr int StatusActive = 1;

struct IndicatorApi {
    using NewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
    using SetStatusFn = void (*)(GObject* indicator, int status);
    using SetMenuFn = void (*)(GObject* indicator, GtkMenu* menu);

    NewFn app_indicator_new = nullptr;
    SetStatusFn app_indicator_set_status = nullptr;
    SetMenuFn app_indicator_set_menu = nullptr;
};

// Loaded once; the library stays loaded for the life of the process.
const IndicatorApi* indicator_api() {
    static const IndicatorApi* api = []() -> const IndicatorApi* {
        for (const char* name : IndicatorLibraries) {
            void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!lib)
                continue;
            auto* a = new IndicatorApi();
            a->app_indicator_new = reinterpret_cast<IndicatorApi::NewFn>(::dlsym(lib, "app_indicator_new"));
            a->app_indicator_set_status =
                reinterpret_cast<IndicatorApi::SetStatusFn>(::dlsym(lib, "app_indicator_set_status"));
            a->app_indicator_set_menu =
                reinterpret_cast<IndicatorApi::SetMenuFn>(::dlsym(lib, "app_indicator_set_menu"));
            if (a->app_indicator_new && a->app_indicator_set_status && a->app_indicator_set_menu)
                return a;
            delete a;
            ::dlclose(lib);
        }
        return nullptr;
    }();
    return api;
}

std::expected<std::filesystem::path, std::string> write_icon_file_in(const std::filesystem::path& dir,
                                                                     const shell::TraySpec& desc,
                                                                     const std::string& png) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    const auto path = dir / (desc.id + "-icon.png");
    const auto partial = dir / (desc.id + "-icon.png." + std::to_string(::getpid()));
    // Not through a link, and a named pipe or a device there is refused rather than waited on.
    auto opened = open_regular_file_for_writing(partial, {.truncate = true, .follow_links = false, .mode = 0644});
    if (!opened)
        return std::unexpected(opened.error().text());
    UniqueFd fd = std::move(*opened);
    auto written = write_all(fd.get(), png);
    if (written && ::close(fd.release()) != 0)
        written = std::unexpected(last_os_error_text());
    if (!written) {
        std::filesystem::remove(partial, ec);
        return std::unexpected(written.error());
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        const std::string error = os_error_text(ec);
        std::filesystem::remove(partial, ec);
        return std::unexpected(error);
    }
    return path;
}

// The indicator takes its image from a file. One file per user, replaced whole at each start, so that
// nothing piles up and a second launcher never sees half an image. It goes into the user's runtime
// folder, else into the user's cache folder: after `su` without "-" the runtime folder named in the
// environment is still the other user's.
std::expected<std::filesystem::path, TrayFailure> write_icon_file(const shell::TraySpec& desc) {
    GBytes* bytes = g_bytes_new(desc.icon_rgba.data(), desc.icon_rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf{gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, desc.icon_width,
                                                           desc.icon_height, desc.icon_width * 4)};
    g_bytes_unref(bytes);
    // Encoded in memory and written here, so that a failure to write reads as every other one.
    gchar* raw_png = nullptr;
    gsize png_size = 0;
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw_png, &png_size, "png", &raw_error, nullptr)) {
        GErrorPtr error{raw_error};
        return std::unexpected(
            TrayFailure{std::string{"failed to encode the tray icon: "} + (error ? error->message : "unknown error")});
    }
    GCharPtr png_buffer{raw_png};
    const std::string png{png_buffer.get(), png_size};

    std::vector<std::filesystem::path> dirs{std::filesystem::path{g_get_user_runtime_dir()} / IconFolderName};
    // Without a runtime folder GLib names the cache folder for it: tried once.
    if (auto cache = std::filesystem::path{g_get_user_cache_dir()} / IconFolderName; cache != dirs.front())
        dirs.push_back(std::move(cache));
    std::string failures;
    for (const auto& dir : dirs) {
        auto path = write_icon_file_in(dir, desc, png);
        if (path)
            return *path;
        failures += (failures.empty() ? "" : ", nor in ") + dir.string() + " (" + path.error() + ")";
    }
    return std::unexpected(TrayFailure{"Cannot write the tray icon in " + failures, true});
}

}  // namespace

struct Tray::Impl {
    // Menu items carry pointers into `item_ids` and to this object: never copied or moved.
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        indicator.reset();
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
    }

    static void item_activated(GtkMenuItem*, gpointer data) {
        auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
        if (entry->first->on_menu)
            entry->first->on_menu(entry->second);
    }

    std::function<void(std::string_view)> on_menu;
    // The indicator reports no clicks of its own; kept for desktops whose tray does.
    std::function<void(shell::TrayClick)> on_click;
    std::vector<std::unique_ptr<std::pair<Impl*, std::string>>> item_ids;
    GtkWidget* menu = nullptr;
    GObjectPtr<GObject> indicator;
};

std::expected<std::unique_ptr<Tray>, TrayFailure> Tray::create(const shell::TraySpec& desc,
                                                               std::function<void(std::string_view)> on_menu,
                                                               std::function<void(shell::TrayClick)> on_click) {
    const IndicatorApi* api = indicator_api();
    if (!api)
        return std::unexpected(TrayFailure{"Failed to load ayatana-appindicator3 or appindicator3 dynamic library"});
    if (desc.icon_width <= 0 || desc.icon_height <= 0 ||
        desc.icon_rgba.size() != static_cast<std::size_t>(desc.icon_width) * desc.icon_height * 4)
        return std::unexpected(TrayFailure{"the tray icon is not a valid RGBA image"});

    auto tray = std::unique_ptr<Tray>(new Tray());
    tray->impl_ = std::make_unique<Impl>();
    Impl& impl = *tray->impl_;
    impl.on_menu = std::move(on_menu);
    impl.on_click = std::move(on_click);

    auto icon_path = write_icon_file(desc);
    if (!icon_path)
        return std::unexpected(icon_path.error());

    impl.menu = gtk_menu_new();
    g_object_ref_sink(impl.menu);
    for (const auto& item : desc.menu) {
        GtkWidget* widget = nullptr;
        if (item.id.empty()) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            auto& id = impl.item_ids.emplace_back(std::make_unique<std::pair<Impl*, std::string>>(&impl, item.id));
            g_signal_connect(widget, "activate", G_CALLBACK(&Impl::item_activated), id.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
    }
    gtk_widget_show_all(impl.menu);

    impl.indicator.reset(api->app_indicator_new(desc.id.c_str(), icon_path->c_str(), CategoryApplicationStatus));
    if (!impl.indicator)
        return std::unexpected(TrayFailure{"failed to create the tray icon"});
    api->app_indicator_set_status(impl.indicator.get(), StatusActive);
    api->app_indicator_set_menu(impl.indicator.get(), GTK_MENU(impl.menu));
    return tray;
}

Tray::~Tray() = default;

}  // namespace qm::gtk
