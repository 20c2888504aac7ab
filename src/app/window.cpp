#include "app/window.hpp"

#include <algorithm>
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

shell::Size page_size_within(shell::Size wanted, shell::Size decoration, const ScreenArea& work_area) {
    // A work area that cannot even hold the frame still leaves the page a pixel: a window of no size is no window.
    return {std::max(1, std::min(wanted.width, work_area.size.width - decoration.width)),
            std::max(1, std::min(wanted.height, work_area.size.height - decoration.height))};
}

std::optional<shell::Position> frame_position_within(const ScreenArea& frame, const ScreenArea& work_area) {
    // The far edge is pulled in first and the near edge wins: a frame larger than the work area keeps its title bar
    // and its top-left corner on screen.
    const auto axis = [](int at, int length, int area_at, int area_length) {
        return std::max(area_at, std::min(at, area_at + area_length - length));
    };
    const shell::Position inside{
        axis(frame.position.x, frame.size.width, work_area.position.x, work_area.size.width),
        axis(frame.position.y, frame.size.height, work_area.position.y, work_area.size.height)};
    if (inside == frame.position)
        return std::nullopt;
    return inside;
}

}  // namespace qm::app
