#pragma once
// What start-up starts for the Discord presence display.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace qm::presence {

class PresenceService;

// Notes the executable's folder and the resource folder for the sidecar search (which tries the resource folder
// first). The first call wins.
void set_path_hints(std::optional<std::filesystem::path> exe_dir, std::optional<std::filesystem::path> resource_dir);
// Starts the detached initialisation thread. Answers the system's error when the thread cannot be
// created ("<system message> (os error N)").
std::expected<void, std::string> start_presence_init_thread(const std::string& client_id);
// Starts the periodic check (every 60 s, the first after 60 s) for the life of the process.
void start_presence_check_task(const std::string& client_id);

// The initialisation thread's body: initialise and log the outcome.
void run_presence_init(PresenceService& service, const std::string& client_id);
// The check loop on the runtime: wait `period`, run the health check on the blocking pool, log, repeat; the period
// counts from the end of the previous check. Ends when `stop` is requested. `service` must outlive the loop.
void start_presence_check_loop(PresenceService& service, std::string client_id, std::chrono::milliseconds period,
                               std::stop_token stop = {});

}  // namespace qm::presence
