#pragma once
// What start-up starts for the Discord presence display.
#include <filesystem>
#include <optional>
#include <string>

namespace qm::presence {

// Folders where the presence sidecar is looked for: the executable's folder, then the resources.
void set_path_hints(std::optional<std::filesystem::path> exe_dir, std::optional<std::filesystem::path> resource_dir);
// Starts the detached initialisation thread. Answers false when the thread cannot be created.
bool start_presence_init_thread(const std::string& client_id);
// Starts the periodic check (every 60 s, the first after 60 s) for the life of the process.
void start_presence_check_task(const std::string& client_id);

}  // namespace qm::presence
