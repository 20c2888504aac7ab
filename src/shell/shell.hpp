#pragma once
// What the core needs of the desktop: the application handle and the desktop services.
// The GTK shell implements these; tests use the recording fake shell.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::app {
struct ApplicationContext;
}

namespace qm::shell {

using Status = std::expected<void, std::string>;

struct WindowSpec {
    std::string label;
    std::string url;  // "app://localhost/index.html" for the page set, or a web address
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
};

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
};

struct TraySpec {
    std::string id;
    std::vector<std::uint8_t> icon_rgba;  // width × height × 4 bytes
    int icon_width = 0;
    int icon_height = 0;
    std::vector<TrayMenuItem> menu;
};

enum class TrayClick { LeftUp, Other };

struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Positions and sizes are physical pixels: logical pixels times the scale factor.
struct Monitor {
    std::string name;
    Position position;
    Size size;
    double scale_factor = 1.0;
    Position work_position;  // the part that panels and docks leave free
    Size work_size;
};

// What the page may read of a window.
struct WindowState {
    std::string title;
    Position inner_position;  // the content area
    Size inner_size;
    Position outer_position;  // with the window manager's frame
    Size outer_size;
    double scale_factor = 1.0;
    std::string theme;               // "light" or "dark"
    std::optional<Monitor> monitor;  // the monitor that holds most of the window
    bool always_on_top = false;
    bool closable = false;
    bool decorated = false;
    bool enabled = false;
    bool focused = false;
    bool fullscreen = false;
    bool maximizable = false;
    bool maximized = false;
    bool minimizable = false;
    bool minimized = false;
    bool resizable = false;
    bool visible = false;
};

struct Desktop {
    std::vector<Monitor> monitors;
    std::optional<std::size_t> primary;  // index into `monitors`
    Position cursor;
};

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    // Ok: one button; OkCancel and YesNo: the first accepts, the second declines.
    enum class Buttons { Ok, OkCancel, YesNo };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
    Buttons buttons = Buttons::Ok;
    std::optional<std::string> ok_label;      // in place of "OK" / "Yes"
    std::optional<std::string> cancel_label;  // in place of "Cancel" / "No"
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
    enum class Action { OpenFile, OpenFolder, Save };
    Action action = Action::OpenFile;
    std::string title;
    std::optional<std::string> default_path;  // a folder to start in, or a file to preselect
    bool multiple = false;
    std::vector<FileFilter> filters;
};

// Where an event goes: every page, or the page of one window.
struct EventTarget {
    std::optional<std::string> label;  // nullopt: any window
};

// One application: windows, events, paths and desktop services. Every method may be called from
// any thread; window operations run on the main thread (a call from another thread waits for it),
// emit() never waits for the main thread.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event with a JSON payload to the pages of all windows that have a command bridge.
    // Payload keys go out in the order the payload holds them. A page receives an event only while
    // it subscribes to it (listen).
    virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Sends an event to the page of the window labelled `label` only, to its subscriptions for any
    // window or for that label.
    virtual Status emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The page of `window` subscribes to `event` (for events sent to any window, or to one label);
    // answers the subscription's id, which unlisten takes.
    virtual std::expected<std::uint64_t, std::string> listen(std::string_view window, std::string_view event,
                                                             const EventTarget& target) = 0;
    virtual Status unlisten(std::string_view window, std::string_view event, std::uint64_t id) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
    virtual Status create_window(const WindowSpec& desc) = 0;
    virtual std::expected<WindowState, std::string> window_state(std::string_view label) = 0;
    // Labels of the open windows, in label order.
    virtual std::vector<std::string> window_labels() = 0;
    // Maximises or restores the window, as its title bar does; a window that cannot be resized stays.
    virtual Status toggle_maximize(std::string_view label) = 0;
    virtual Desktop desktop() = 0;

    virtual Status create_tray(const TraySpec& desc, std::function<void(std::string_view item_id)> on_menu,
                               std::function<void(TrayClick)> on_click) = 0;
    // Whether the desktop can show the tray icon now: a StatusNotifier host on the session bus, or a
    // system tray on the screen. Without either the icon is nowhere to be seen, and without a tray
    // icon (one that could not be made) neither. A tray can come and go: the answer holds for the
    // moment it is asked, and the shell delivers TrayLost when it turns to no. Answers at once: it
    // waits on nothing outside the process.
    virtual bool can_show_tray_icon() = 0;

    // Ends the event loop with this exit code (after the Exit run event).
    virtual void exit(int code) = 0;

    virtual const app::ApplicationContext& context() const = 0;
    // The desktop toolkit and web view this shell runs on, with their versions.
    virtual std::string shell_version() const = 0;
    virtual std::filesystem::path log_dir() const = 0;
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;

    // Native dialogs over the main window, without blocking it; `done` runs once, on any thread.
    // A message dialog answers whether it was accepted (OK or Yes); a file dialog answers the
    // chosen paths, none when it was cancelled.
    virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(bool accepted)> done) = 0;
    virtual void show_file_dialog(const FileDialog& dialog,
                                  std::function<void(std::vector<std::filesystem::path>)> done) = 0;
    // Hands an address to the desktop's default opener (the caller checks what is allowed).
    virtual Status open_with_desktop(std::string_view url) = 0;
    virtual Status write_clipboard(std::string_view text) = 0;
};

using AppHandle = std::shared_ptr<Shell>;

struct RunEvent {
    // TrayLost: the desktop could show the tray icon and no longer can (the tray that showed it has
    // gone: a panel that crashed or restarted).
    enum class Kind { Ready, Exit, CloseRequested, Destroyed, TrayLost } kind;
    std::string label;           // window label for CloseRequested and Destroyed
    bool prevent_close = false;  // CloseRequested: set true to keep the window
};

using SetupHook = std::function<Status(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

}  // namespace qm::shell
