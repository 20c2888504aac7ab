#include "app/window.hpp"

#include <atomic>

#include "logger/log.hpp"
#include "logger/log_context.hpp"

namespace qm::app {

shell::Status show_main_window(const shell::AppHandle& app) {
    if (!app->has_window("main"))
        return std::unexpected("Main window not found");
    if (auto r = app->show_window("main"); !r)
        return r;
    if (auto r = app->unminimize_window("main"); !r)
        log::debug("app_lib", "Failed to unminimize window: {}", r.error());
    return app->focus_window("main");
}

shell::Status hide_main_window(const shell::AppHandle& app) {
    if (!app->has_window("main"))
        return std::unexpected("Main window not found");
    return app->hide_window("main");
}

shell::Status hide_main_window_unless_stranded(const shell::AppHandle& app) {
    if (!app->has_window("main"))
        return std::unexpected("Main window not found");
    // The page hides the window it sees minimised with minimise-to-tray on, on the promise that the tray icon
    // brings it back. A window hidden after a launch comes back when the game ends; a minimised one has no such
    // road, so without a tray it is left where the player put it.
    if (const auto minimized = app->is_minimized("main"); minimized && *minimized && !app->can_show_tray_icon()) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            log::info("app_lib",
                      "{} No tray can show the launcher's icon (no StatusNotifier host on the session bus, no system "
                      "tray on the screen): the minimised main window stays in the task bar instead of hiding",
                      LogContext::make("Window").with_operation("Hide").text());
        return {};
    }
    return app->hide_window("main");
}

}  // namespace qm::app
