#pragma once
// The setup hook (the tray), the run-event handler and the lifecycle journal entries.
#include <chrono>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace qm::app {

struct LifecycleTiming {
    // How long the Exit event waits for the "app_stop" journal line before the process ends.
    std::chrono::milliseconds AppStopWait{1000};
};

// Builds the tray: Show, Hide, a separator and Quit, with the application's icon.
shell::Status setup_hook(const shell::AppHandle& app);
void on_tray_menu(const shell::AppHandle& app, std::string_view item_id);
void on_tray_click(const shell::AppHandle& app, shell::TrayClick click);

// The handler start-up installs; the same with production timing.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event, const LifecycleTiming& timing);

// Records "app_start" {os, version} from a runtime task.
void start_app_start_entry_task(std::string version);

}  // namespace qm::app
