#pragma once
// The system report ("system_info.txt" of the diagnostics archive): the machine, the launcher's
// own process, a few environment variables, the version, the install folders and the log folder.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "logger/log_collector.hpp"
#include "system_profiler/system_info.hpp"

namespace qm::logger {

// What the report takes from outside the reader.
struct ReportInputs {
    std::time_t now = 0;
    std::uint32_t pid = 0;
    // A variable of the process environment, raw; nullopt when unset.
    std::function<std::optional<std::string>(const char* name)> env;
    std::optional<std::string> app_version;
    config::Config config;
    std::filesystem::path logs_dir;
};

// The report text for a reader that has been filled.
std::string build_system_report(const sysinfo::Snapshot& snapshot, const ReportInputs& inputs);

// The report of this machine now: a fresh reader filled twice, the cached configuration (read without waiting for
// another launcher: the window's thread makes it) and the collector's application and log folder. Never fails.
std::string collect_system_info(const LogCollector& collector);

// A number with one digit after the point ("18.8", ties to even), NaN as "NaN", infinity as "inf".
std::string format_one_decimal(double value);
// Quoted text: "..." with \\, \", \t, \r, \n, \0 and \u{hex} for other control characters.
// With `is_path`, a single quote is escaped too and bytes that are not UTF-8 become \xNN; in other
// texts they become U+FFFD.
std::string quote_text(std::string_view text, bool is_path);

}  // namespace qm::logger
