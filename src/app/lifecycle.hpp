#pragma once
// The setup hook, the run-event handler and the lifecycle journal entries.
#include <string>

#include "shell/shell.hpp"

namespace qm::app {

shell::Status setup_hook(const shell::AppHandle& app);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
// Records "app_start" {version, os} from a runtime task.
void start_app_start_entry_task(std::string version);

}  // namespace qm::app
