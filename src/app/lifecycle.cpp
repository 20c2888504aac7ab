#include "app/lifecycle.hpp"

#include <atomic>
#include <future>

#include "app-context/app_context.hpp"
#include "app/window.hpp"
#include "config/config.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"
#include "runtime/runtime.hpp"

namespace qm::app {
namespace {

constexpr std::string_view Target = "app_lib";

// Whether a close request has found no tray to hide the main window in (said in the log once).
std::atomic<bool> g_no_tray_logged{false};

// Minimise-to-tray hides the main window on the promise that the tray icon brings it back. Where
// the desktop can show no tray icon, a hidden window could neither be shown again nor the launcher
// quit: the close request then closes it, as with minimise-to-tray off.
bool tray_brings_the_window_back(const shell::AppHandle& app, const std::string& context) {
    if (app->can_show_tray_icon())
        return true;
    if (!g_no_tray_logged.exchange(true))
        log::info(Target,
                  "{} No tray can show the launcher's icon (no StatusNotifier host on the session bus, no system "
                  "tray on the screen): the main window closes, as with minimize to tray off",
                  context);
    return false;
}

}  // namespace

shell::Status setup_hook(const shell::AppHandle& app) {
    const ApplicationContext& context = app->context();
    if (context.default_window_icon.empty())
        return std::unexpected("Default window icon is not available");
    shell::TraySpec desc;
    desc.id = "tray";
    desc.icon_rgba = context.default_window_icon;
    desc.icon_width = context.icon_width;
    desc.icon_height = context.icon_height;
    desc.menu = {{"show", "Show", true}, {"hide", "Hide", true}, {"", "", true}, {"quit", "Quit", true}};
    // The shell keeps the tray for the life of the application; a weak handle keeps the callbacks
    // from holding the shell alive through itself.
    std::weak_ptr<shell::Shell> weak = app;
    return app->create_tray(
        desc,
        [weak](std::string_view id) {
            if (auto a = weak.lock())
                on_tray_menu(a, id);
        },
        [weak](shell::TrayClick click) {
            if (auto a = weak.lock())
                on_tray_click(a, click);
        });
}

void on_tray_menu(const shell::AppHandle& app, std::string_view item_id) {
    if (item_id == "show")
        (void)show_main_window(app);
    else if (item_id == "hide")
        (void)hide_main_window(app);
    else if (item_id == "quit")
        app->exit(0);
}

void on_tray_click(const shell::AppHandle& app, shell::TrayClick click) {
    if (click == shell::TrayClick::LeftUp)
        (void)show_main_window(app);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
    handle_run_event(app, event, LifecycleTiming{});
}

void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event, const LifecycleTiming& timing) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
        case Kind::Ready:
            log::info(Target, "{} Application is ready", LogContext::make("Lifecycle").with_operation("Ready").text());
            rt::spawn([] { logger::log_event("app_ready", nlohmann::json::object()); });
            break;
        case Kind::Exit: {
            log::info(Target, "{} Application is exiting", LogContext::make("Lifecycle").with_operation("Exit").text());
            // Written by a pool thread, so waiting here on the main thread cannot block it.
            auto written = rt::spawn_with_result([] { logger::log_event("app_stop", nlohmann::json::object()); });
            (void)written.wait_for(timing.AppStopWait);
            break;
        }
        case Kind::CloseRequested: {
            const std::string context = LogContext::make("Window").with_operation("CloseRequested").text();
            if (event.label == "main" && config::minimize_to_tray_enabled_blocking() &&
                tray_brings_the_window_back(app, context)) {
                event.prevent_close = true;
                (void)hide_main_window(app);
                log::debug(Target, "{} Close requested for {}, hiding to tray", context, event.label);
            } else {
                log::debug(Target, "{} Close requested for {}, allowing close", context, event.label);
            }
            break;
        }
        case Kind::Destroyed:
            log::debug(Target, "{} Window {} was destroyed",
                       LogContext::make("Window").with_operation("Destroyed").text(), event.label);
            break;
        case Kind::TrayLost:
            // The tray icon was the way back to a hidden main window; with the tray gone (a panel that
            // crashed or restarted) the launcher would run on with no window and no icon.
            if (const auto state = app->window_state("main"); state && !state->visible) {
                log::info(Target, "{} The tray that could bring the main window back has gone: showing the window",
                          LogContext::make("Window").with_operation("TrayLost").text());
                (void)show_main_window(app);
            }
            break;
    }
}

void start_app_start_entry_task(std::string version) {
    rt::spawn([version = std::move(version)] {
        logger::log_event("app_start", nlohmann::json{{"os", platform_text()}, {"version", version}});
    });
}

}  // namespace qm::app
