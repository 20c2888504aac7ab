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

// One application: windows, events, paths and desktop services. Every method may be called from
// any thread; window operations run on the main thread (a call from another thread waits for it),
// emit() never waits for the main thread.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event with a JSON payload to the pages of all windows that have a command bridge.
    // Payload keys go out in the order the payload holds them.
    virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
    virtual Status create_window(const WindowSpec& desc) = 0;

    virtual Status create_tray(const TraySpec& desc, std::function<void(std::string_view item_id)> on_menu,
                               std::function<void(TrayClick)> on_click) = 0;

    // Ends the event loop with this exit code (after the Exit run event).
    virtual void exit(int code) = 0;

    virtual const app::ApplicationContext& context() const = 0;
    virtual std::filesystem::path log_dir() const = 0;
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;

    // Opens a native folder picker without blocking the window; `done` runs once, on any thread,
    // with the chosen folder or nullopt when the picker was cancelled.
    virtual void pick_folder(std::optional<std::string> default_path,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Hands an address to the desktop's default opener (the caller checks what is allowed).
    virtual Status open_with_desktop(std::string_view url) = 0;
    virtual Status write_clipboard(std::string_view text) = 0;
};

using AppHandle = std::shared_ptr<Shell>;

struct RunEvent {
    enum class Kind { Ready, Exit, CloseRequested, Destroyed } kind;
    std::string label;           // window label for CloseRequested and Destroyed
    bool prevent_close = false;  // CloseRequested: set true to keep the window
};

using SetupHook = std::function<Status(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

}  // namespace qm::shell
