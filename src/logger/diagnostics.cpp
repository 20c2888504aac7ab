#include "logger/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "app-context/app_context.hpp"
#include "app/commands.hpp"
#include "app/paths.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"
#include "logger/log_extracts.hpp"
#include "logger/system_report.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace qm::logger {
namespace {

using Status = std::expected<void, std::string>;

constexpr std::array<std::string_view, 2> LogStems = {"zerith_launcher", "quillmar-zerith-launcher"};
constexpr std::array<std::string_view, 7> DataFiles = {
    "download_stats.json",     "download_errors.log",   "download_progress.jsonl", "worker_stats.json",
    "installation_state.json", "system_profiler.jsonl", "event_log.jsonl"};

// The error of an open for writing; a file of the wrong kind is named with its path.
std::string open_error_text(const std::filesystem::path& path, const FileCheckError& error) {
    if (error.kind() == FileCheckError::Kind::NotRegular)
        return quote_debug(path.native()) + ": " + error.text();
    return error.text();
}

Status write_to(const std::filesystem::path& path, const WriteOptions& how, std::string_view text) {
    auto fd = open_regular_file_for_writing(path, how);
    if (!fd)
        return std::unexpected(open_error_text(path, fd.error()));
    if (auto r = write_all(fd->get(), text); !r)
        return r;
    if (::close(fd->release()) != 0)
        return std::unexpected(last_os_error_text());
    return {};
}

// The package's own files in its folder (which may be one left by an earlier package of the same second): whatever
// else stands under one of their names, a named pipe or a link included, is replaced, never written through.
Status write_text_file(const std::filesystem::path& path, std::string_view text) {
    return write_to(path, {.truncate = true, .replace_other_kinds = true}, text);
}

Status append_text_file(const std::filesystem::path& path, std::string_view text) {
    return write_to(path, {.append = true, .replace_other_kinds = true}, text);
}

// Files of the log folder that were not copied or read because they are not regular files (a named pipe would block
// the package for ever, a link to a device would never end). Each is named once, in the order met, at the end of
// the archive's report.
class SkippedEntries {
public:
    void note(const std::filesystem::path& path, std::string reason) {
        for (const auto& [p, r] : entries_)
            if (p == path)
                return;
        entries_.emplace_back(path, std::move(reason));
    }
    bool empty() const { return entries_.empty(); }
    std::string report_section() const {
        std::string out = "\n### Skipped Files ###\n";
        for (const auto& [path, reason] : entries_)
            out += utf8_lossy(path.string()) + ": " + reason + "\n";
        return out;
    }

private:
    std::vector<std::pair<std::filesystem::path, std::string>> entries_;
};

// Copies content and rwx bits (never a set-user-ID or set-group-ID bit: the log folder may be another user's) into a
// new file in place of the target; streams in the kernel, so memory does not depend on the file size. Only a regular
// file is copied, and only the bytes it held when the copy started: lines appended meanwhile are left out. Anything
// else under the source's name is noted as skipped; whatever stands under the target's, in a folder left by an
// earlier package, is removed first, never written into.
Status copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to, SkippedEntries& skipped) {
    auto in = open_regular_file(from);
    if (!in && in.error().kind() == FileCheckError::Kind::NotRegular) {
        skipped.note(from, in.error().text());
        return {};
    }
    if (!in)
        return std::unexpected(in.error().text());
    struct stat st {};
    if (::fstat(in->fd.get(), &st) != 0)
        return std::unexpected(last_os_error_text());
    const mode_t mode = st.st_mode & 0777;
    auto out = open_regular_file_for_writing(to, {.replace_other_kinds = true, .replace_regular = true, .mode = mode});
    if (!out)
        return std::unexpected(open_error_text(to, out.error()));
    if (const int copied = copy_file_bytes(in->fd.get(), out->get(), in->size))
        return std::unexpected(os_error_text(copied));
    if (::fchmod(out->get(), mode) != 0)
        return std::unexpected(last_os_error_text());
    if (::close(out->release()) != 0)
        return std::unexpected(last_os_error_text());
    return {};
}

std::string log_name(std::string_view stem, int n) {
    return n == 0 ? fmt::format("{}.log", stem) : fmt::format("{}.{}.log", stem, n);
}

// The launcher's own log file: the product name followed by ".log".
std::string main_log_name(const LogCollector& collector) {
    const auto& app = collector.app_handle();
    if (!app || app->context().product_name.empty())
        return {};
    return app->context().product_name + ".log";
}

}  // namespace

std::expected<void, std::string> create_zip_archive(const std::filesystem::path& folder,
                                                    const std::filesystem::path& archive,
                                                    const DiagnosticsOptions& options) {
    process::SpawnOptions spawn{
        .program = options.zip_program,
        .args = {"-r", archive.string(), "."},
        .cwd = folder,
        .in = process::Stdio::Null,
    };
    auto result = process::run(std::move(spawn), options.timings.zip_timeout);
    if (!result)
        return std::unexpected(result.error());
    if (result->timed_out)
        return std::unexpected(fmt::format("zip did not finish within {:g} seconds",
                                           std::chrono::duration<double>(options.timings.zip_timeout).count()));
    if (result->status.code && *result->status.code != 0)
        return std::unexpected(fmt::format("zip exited with status {}", *result->status.code));
    if (result->status.signal)
        return std::unexpected(fmt::format("zip was ended by signal {}", *result->status.signal));
    return {};
}

std::expected<std::string, std::string> prepare_diagnostics_package(const LogCollector& collector,
                                                                    const DiagnosticsOptions& options) {
    const auto& logs = collector.logs_dir();
    const std::time_t now = options.clock ? options.clock() : std::time(nullptr);
    const std::string stamp = format_local_time(now, "%Y%m%d_%H%M%S");
    const auto folder = logs / ("diagnostics_" + stamp);
    const auto archive = logs / ("zerith_launcher_diagnostics_" + stamp + ".zip");
    const std::string main_log = main_log_name(collector);
    auto fail = [](std::string prefix, const std::string& error) { return std::unexpected(std::move(prefix) + error); };

    if (!path_exists(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return fail("Failed to create diagnostics directory: ", os_error_text(ec));
    }

    const std::string report = options.system_report ? options.system_report() : collect_system_info(collector);
    if (auto r = write_text_file(folder / "system_info.txt", report); !r)
        return fail("Failed to write system info: ", r.error());

    SkippedEntries skipped;
    std::vector<std::string> log_names;
    for (auto stem : LogStems)
        for (int n = 0; n <= 5; ++n)
            log_names.push_back(log_name(stem, n));
    if (!main_log.empty())
        log_names.push_back(main_log);
    for (const auto& name : log_names) {
        if (!path_exists(logs / name))
            continue;
        if (auto r = copy_file_contents(logs / name, folder / name, skipped); !r)
            return fail("Failed to copy log " + name + ": ", r.error());
    }

    if (path_exists(logs / "zerith_launcher_critical.log")) {
        if (auto r = copy_file_contents(logs / "zerith_launcher_critical.log", folder / "zerith_launcher_critical.log",
                                        skipped);
            !r)
            return fail("Failed to copy critical log: ", r.error());
    }

    for (auto name : DataFiles) {
        if (!path_exists(logs / name))
            continue;
        if (auto r = copy_file_contents(logs / name, folder / name, skipped); !r)
            return fail(fmt::format("Failed to copy {}: ", name), r.error());
    }

    const auto config_dir = app::config_home();
    const auto& app = collector.app_handle();
    if (config_dir && app && !app->context().product_name.empty()) {
        const auto config_file = *config_dir / app->context().product_name / "config.toml";
        if (path_exists(config_file)) {
            if (auto r = copy_file_contents(config_file, folder / "config.toml", skipped); !r)
                return fail("Failed to copy config.toml: ", r.error());
        }
    }

    const ExtractSettings extract{
        .logs_dir = logs,
        .main_log_name = main_log,
        .clock = options.clock,
        .on_skipped = [&](const std::filesystem::path& path, const std::string& reason) { skipped.note(path, reason); },
    };
    if (auto r = extract_download_framework_logs(extract, folder); !r)
        return fail("Failed to extract download framework logs: ", r.error());
    if (auto r = extract_download_manager_logs(extract, folder); !r)
        return fail("Failed to extract download manager logs: ", r.error());
    if (auto r = extract_download_progress_logs(extract, folder); !r)
        return fail("Failed to extract download progress logs: ", r.error());
    if (auto r = extract_full_application_logs(extract, folder); !r)
        return fail("Failed to extract full application logs: ", r.error());

    if (!skipped.empty()) {
        if (auto r = append_text_file(folder / "system_info.txt", skipped.report_section()); !r)
            return fail("Failed to write system info: ", r.error());
    }

    if (auto r = create_zip_archive(folder, archive, options); !r)
        return fail("Failed to create zip archive: ", r.error());

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec)
        return fail("Failed to clean up diagnostics directory: ", os_error_text(ec));
    return utf8_lossy(archive.string());
}

}  // namespace qm::logger

namespace qm::app {

void register_diagnostics_commands(CommandTable& table) {
    table.add("generate_diagnostics", Road::Sync, [](Args&, const shell::AppHandle&) -> CommandResult {
        const auto context = LogContext::make("Diagnostics").with_operation("GenerateDiagnostics");
        log::info("app_lib", "{} Generating diagnostic package", context.text());
        const auto collector = logger::log_collector();
        if (!collector) {
            log::error("app_lib", "{} Log collector is not initialized", context.text());
            return reject("Log collector is not initialized");
        }
        auto package = logger::prepare_diagnostics_package(*collector);
        if (!package) {
            log::error("app_lib", "{} Failed to generate diagnostic package: {}", context.text(), package.error());
            return reject(package.error());
        }
        log::info("app_lib", "{} Diagnostic package generated successfully at: {}", context.text(), *package);
        return Json(*package);
    });
}

}  // namespace qm::app
