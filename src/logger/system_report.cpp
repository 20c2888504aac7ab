/*
 * Turns one snapshot of the machine and a few outside values into a plain-text report, one titled
 * section after another. collect_system_info gathers the live values, refreshes the reader and
 * hands both to build_system_report, which takes the clock, process id and environment from its
 * inputs and so can also run on made-up ones. The text grows in a single Report object and is
 * moved out at the end. Text from outside is made valid UTF-8, quoted or left out before it is
 * added.
 */
#include "logger/system_report.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app-context/app_context.hpp"
#include "logger/log.hpp"
#include "logger/log_target.hpp"
#include "logger/log_util.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace qm::logger {
namespace {

// The position is the section number passed to Report::section, so a title inserted in the middle
// shifts every later call. Valid numbers run from 0 to 11.
constexpr const char* SectionTitles[] = {
    "System Information",
    "CPU Information",
    "CPU Usage",
    "Process Information",
    "Disks",
    "Network Interfaces",
    "Environment Variables",
    "Graphics Information",
    "Runtime Components",
    "Application Information",
    "Game Installation Paths",
    "Log Files",
};

// Only variables named here reach the report, in this order; adding a name puts its value into the
// diagnostics text.
constexpr const char* ReportedVariables[] = {"APPDATA", "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)", "TEMP",
                                             "TMP",     "USERPROFILE",  "windir",       "SystemRoot"};

class Report {
public:
    void section(std::size_t index) {
        // The blank line separates sections, so the first one gets none.
        if (index > 0)
            text_ += '\n';
        text_ += fmt::format("### {} ###\n", SectionTitles[index]);
    }
    template <class... A>
    void line(fmt::format_string<A...> f, A&&... a) {
        text_ += fmt::format(f, std::forward<A>(a)...);
        text_ += '\n';
    }
    // Moves the text out, so this must be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// A missing value is quoted as well, so it reads "Unknown" with the quotes.
std::string quoted_or_unknown(const std::optional<std::string>& value) {
    return quote_text(value ? std::string_view{*value} : std::string_view{"Unknown"}, false);
}

}  // namespace

std::string format_one_decimal(double value) {
    // Caught before formatting because fmt would write a lowercase nan. Among ordinary numbers,
    // 6.25 gives 6.2 and 18.75 gives 18.8.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // fmt rounds the exact binary value, ties to even, and writes a '.' whatever the locale's decimal point.
    return fmt::format("{:.1f}", value);
}

std::string quote_text(std::string_view text, bool is_path) {
    // A path is shown as it is on disk, a value as the text it stands for.
    return is_path ? quote_debug(text, QuoteAs::Path) : quote_debug(utf8_lossy(text));
}

std::string build_system_report(const sysinfo::Snapshot& s, const ReportInputs& in) {
    Report r;
    // One factor serves system memory, swap and the process figures below, so they all stay in the
    // same unit.
    const std::uint64_t factor = sysinfo::memory_factor(s.total_memory, s.memory_unit);
    const std::uint64_t total = sysinfo::scale_memory(s.total_memory, factor);
    // The subtraction is unsigned: without the comparison, an available figure above the total
    // would wrap to a huge number instead of counting as 0 used.
    const std::uint64_t used =
        sysinfo::scale_memory(s.total_memory > s.available_memory ? s.total_memory - s.available_memory : 0, factor);
    // Derived from the two scaled figures rather than from the snapshot's own available value, so
    // used and available add up to the printed total whenever used does not exceed it.
    const std::uint64_t available = total > used ? total - used : 0;
    // A total of 0 would divide 0 by 0 and print NaN; 2 used of 8 gives 25.0.
    const double used_percent = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
    const std::uint64_t swap_total = sysinfo::scale_memory(s.total_swap, factor);
    const std::uint64_t swap_used =
        sysinfo::scale_memory(s.total_swap > s.free_swap ? s.total_swap - s.free_swap : 0, factor);

    r.section(0);
    r.line("Date & Time: {}", format_local_time(in.now, "%Y-%m-%d %H:%M:%S"));
    r.line("OS: linux ({})", app::target_arch());
    r.line("System name: {}", quoted_or_unknown(s.os_name));
    r.line("Hostname: {}", quoted_or_unknown(s.host_name));
    r.line("Kernel version: {}", quoted_or_unknown(s.kernel_version));
    r.line("OS version: {}", quoted_or_unknown(s.os_version));
    r.line("Total memory: {}", format_bytes(total));
    r.line("Used memory: {} ({}%)", format_bytes(used), format_one_decimal(used_percent));
    r.line("Available memory: {}", format_bytes(available));
    r.line("Total swap: {}", format_bytes(swap_total));
    r.line("Used swap: {}", format_bytes(swap_used));

    r.section(1);
    // An unknown core count prints as 0.
    r.line("Physical cores: {}", s.physical_cores.value_or(0));
    r.line("Logical cores: {}", s.cpus.size());
    // front() must not be called on an empty list. The first CPU's model and frequency stand for
    // the whole machine.
    if (!s.cpus.empty()) {
        r.line("CPU model: {}", utf8_lossy(s.cpus.front().brand));
        r.line("CPU frequency: {} MHz", s.cpus.front().frequency_mhz);
    }

    r.section(2);
    for (std::size_t i = 0; i < s.cpus.size(); ++i)
        r.line("CPU {}: {}%", i, format_one_decimal(static_cast<double>(s.cpus[i].usage)));

    r.section(3);
    // Looks for the launcher's own process; when the snapshot does not hold it, the section is
    // just its heading.
    for (const auto& p : s.processes) {
        if (p.pid != in.pid)
            continue;
        r.line("Current process: {} (PID: {})", utf8_lossy(p.name), in.pid);
        r.line("CPU usage: {}%", format_one_decimal(static_cast<double>(p.cpu_usage)));
        r.line("Memory usage: {}", format_bytes(sysinfo::scale_memory(p.memory, factor)));
        r.line("Virtual memory usage: {}", format_bytes(sysinfo::scale_memory(p.virtual_memory, factor)));
        r.line("Run time: {} seconds", p.run_time_seconds);
        r.line("Status: {}", sysinfo::state_name(p.state));
        break;
    }

    r.section(4);
    for (const auto& d : s.disks) {
        // A disk that does not answer gets a line without sizes, and the loop goes on to the next
        // one.
        if (!d.answering) {
            r.line("Disk {}: not answering, Mount: {}, Type: {}", utf8_lossy(d.name), quote_text(d.mount_point, true),
                   utf8_lossy(d.file_system));
            continue;
        }
        // Not guarded on purpose: a disk without size shows NaN or inf.
        const double free_percent = static_cast<double>(d.available_space) / static_cast<double>(d.total_space) * 100.0;
        // 125 available of 500 prints 25.0% free, 0 of 0 prints NaN%, and a nonzero amount over 0
        // prints inf%.
        r.line("Disk {}: {} total, {} available ({}% free), Mount: {}, Type: {}", utf8_lossy(d.name),
               format_bytes(d.total_space), format_bytes(d.available_space), format_one_decimal(free_percent),
               quote_text(d.mount_point, true), utf8_lossy(d.file_system));
    }

    r.section(5);
    // Shifting by 10 divides by 1024 and drops the remainder, so 2047 bytes show as 1 KB and 1023
    // as 0.
    for (const auto& n : s.networks)
        r.line("Interface {}: Received {} KB, Transmitted {} KB", utf8_lossy(n.name), n.received >> 10,
               n.transmitted >> 10);

    r.section(6);
    for (const char* name : ReportedVariables) {
        // Calling an empty std::function throws, so a missing lookup counts as every variable
        // being unset.
        const auto value = in.env ? in.env(name) : std::nullopt;
        // A value that is not UTF-8 is left out, not repaired as other texts here are; a variable
        // set to nothing still gets its line.
        if (value && is_valid_utf8(*value))
            r.line("{}: {}", name, *value);
    }

    r.section(7);
    r.section(8);

    r.section(9);
    r.line("App version: {}", in.app_version.value_or("unknown version"));

    r.section(10);
    r.line("Zerith Classic (zerith_classic): {}", utf8_lossy(in.config.install_dir_for_application("zerith_classic")));
    r.line("Zerith Legacy (zerithmain): {}", utf8_lossy(in.config.install_dir_for_application("zerithmain")));

    r.section(11);
    r.line("Log directory: {}", utf8_lossy(in.logs_dir.string()));
    return r.take();
}

std::string collect_system_info(const LogCollector& collector) {
    // The package is made on the window's thread, which must not wait for another launcher's lock of the settings.
    auto settings = config::get_config_cached_without_waiting();
    // Only a warning: the report is built from settings.record either way.
    if (settings.held_elsewhere)
        log::warn(Target, "another launcher holds config.toml; the report shows the cached or default settings");
    auto reader = sysinfo::create_system_info();
    // Must come before snapshot() is read below, since build_system_report expects a filled
    // reader.
    reader->refresh_all();
    // Designated initializers must follow the member order of ReportInputs. The settings record is
    // moved from here, so settings is not to be read afterwards.
    ReportInputs inputs{
        .now = std::time(nullptr),
        .pid = static_cast<std::uint32_t>(::getpid()),
        .env = [](const char* name) -> std::optional<std::string> {
            // Tested before use because a std::string cannot be built from null, and copied at
            // once because a later change to the environment may invalidate the pointer.
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>{v} : std::nullopt;
        },
        .app_version = collector.app_handle() ? collector.app_handle()->context().version : std::nullopt,
        .config = std::move(settings.record),
        .logs_dir = collector.logs_dir(),
    };
    return build_system_report(reader->snapshot(), inputs);
}

}  // namespace qm::logger
