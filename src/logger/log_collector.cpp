#include "logger/log_collector.hpp"

#include "util/os_error.hpp"

namespace qm::logger {

std::expected<std::shared_ptr<LogCollector>, std::string> LogCollector::create(shell::AppHandle app) {
    std::filesystem::path dir = app->log_dir();
    if (dir.empty())
        return std::unexpected("Failed to get app log dir");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected("Failed to create logs directory: " + os_error_text(ec));
    }
    return std::make_shared<LogCollector>(std::move(app), std::move(dir));
}

}  // namespace qm::logger
