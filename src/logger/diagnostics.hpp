#pragma once
// The diagnostics archive: the system report, copies of the logs, journals and configuration,
// and the four extracts, gathered in "diagnostics_{ts}" inside the log folder and packed by the
// system's zip program into "zerith_launcher_diagnostics_{ts}.zip".
#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "logger/log_collector.hpp"

namespace qm::app {
class CommandTable;
}

namespace qm::logger {

struct DiagnosticsTimings {
    // zip of a large log folder may take a while; one that never ends must not hang the window.
    std::chrono::milliseconds zip_timeout{std::chrono::minutes{10}};
};

struct DiagnosticsOptions {
    std::string zip_program = "zip";  // a name looked up in PATH, or a path
    DiagnosticsTimings timings;
    // The clock of the time stamps; the system clock when empty.
    std::function<std::time_t()> clock;
    // The system report; collect_system_info when empty.
    std::function<std::string()> system_report;
};

// Builds the archive and answers its full path, or the error text of the step that failed (the
// temporary folder is then kept).
std::expected<std::string, std::string> prepare_diagnostics_package(const LogCollector& collector,
                                                                    const DiagnosticsOptions& options = {});

// Runs zip in `folder` to pack everything in it into `archive`; answers the display text of the
// failure ("No such file or directory (os error 2)", "zip exited with status 15"...).
std::expected<void, std::string> create_zip_archive(const std::filesystem::path& folder,
                                                    const std::filesystem::path& archive,
                                                    const DiagnosticsOptions& options = {});

}  // namespace qm::logger
