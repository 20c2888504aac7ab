#pragma once
// The one log collector of the process: owns the log folder and delivers notifications.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/once_cell.hpp"
#include "shell/shell.hpp"

namespace qm::logger {

class LogCollector {
public:
    // Resolves the log folder through the application's paths and creates it when missing.
    // Fails with the text start-up prints before exiting.
    static std::expected<std::shared_ptr<LogCollector>, std::string> create(shell::AppHandle app);

    const shell::AppHandle& app_handle() const { return app_handle_; }
    const std::filesystem::path& logs_dir() const { return logs_dir_; }

    LogCollector(shell::AppHandle app, std::filesystem::path logs_dir)
        : app_handle_(std::move(app)), logs_dir_(std::move(logs_dir)) {}

private:
    shell::AppHandle app_handle_;
    std::filesystem::path logs_dir_;
};

inline rt::OnceCell<std::shared_ptr<LogCollector>> LOG_COLLECTOR;

inline std::shared_ptr<LogCollector> log_collector() {
    const auto* c = LOG_COLLECTOR.get();
    return c ? *c : nullptr;
}

}  // namespace qm::logger
