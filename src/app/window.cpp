#include "app/window.hpp"

#include "logger/log.hpp"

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

}  // namespace qm::app
