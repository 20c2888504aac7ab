/*
 * Starts the community tools of a game folder and replaces or removes the client's "system.cfg".
 * The tool starters share start_tool, which finds the executable from a Tool constant and either
 * spawns it directly or has PowerShell start it elevated. Starters and fixes alike first let
 * check_install_dir judge the folder, then look for their file, and only then act. Failures are
 * logged as well as returned, and no state is kept between calls.
 */
#include "game_launcher/game_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "game/client_files.hpp"
#include "game_launcher/language_folders.hpp"
#include "game_launcher/text_forms.hpp"
#include "logger/log.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace qm::game_launcher {
namespace fs = std::filesystem;
namespace {

// A client settings file holds a few kilobytes; one far larger is not one.
constexpr std::uint64_t ClientSettingsMaxBytes = 4 * 1024 * 1024;

// Why `path` was not copied: the system's error, or what stands there instead of a regular file.
std::string copy_refusal(const fs::path& path, const FileCheckError& error) {
    // A system error is given as its text alone; for the other kinds the path is added, which also
    // tells whether the source or the target was refused.
    if (error.kind() == FileCheckError::Kind::Os)
        return os_error_text(error.os_error());
    return quote_debug(path.native()) + ": " + error.text();
}

// Puts a copy of `source` (its bytes and its rwx bits, never a set-user-ID or set-group-ID bit) in place of `target`
// through a new file renamed over it: a copy cut short (a full disk) never leaves the client a half-written settings
// file. Only regular files are read and replaced; nothing is written through a link.
std::expected<void, std::string> replace_with_copy(const fs::path& source, const fs::path& target) {
    auto in = open_regular_file(source);
    if (!in)
        return std::unexpected(copy_refusal(source, in.error()));
    // Asked of the open descriptor, not of the path, so the mode belongs to the same file whose
    // bytes are read below, even if another file takes the name meanwhile.
    struct stat st {};
    if (::fstat(in->fd.get(), &st) != 0)
        return std::unexpected(last_os_error_text());
    // The limit is 4 * 1024 * 1024 = 4,194,304 bytes. A failed read returns before the target is
    // touched.
    auto bytes = read_regular_file(*in, ClientSettingsMaxBytes);
    if (!bytes)
        return std::unexpected(copy_refusal(source, bytes.error()));
    // The mask keeps only the rwx bits: a source mode of 04755 becomes 0755.
    if (auto replaced = replace_file_contents(target, *bytes, st.st_mode & 0777, false); !replaced)
        return std::unexpected(copy_refusal(target, replaced.error()));
    return {};
}

constexpr const char* ToolsLogTarget = "app_lib";

// One row per tool. Folder and executable are joined below "!tools", and elevated chooses between
// start_direct and start_elevated.
struct Tool {
    const char* title;  // as the texts name it
    const char* folder;
    const char* executable;
    bool elevated;
};

constexpr Tool DpsMeter{"DPS meter", "DPSMeter", "DPSMeter.exe", false};
constexpr Tool UltraTesk{"UltraTeskMeter", "UltraTesk", "UltraTeskMeter.exe", false};
constexpr Tool VorpenConsole{"VorpenConsole", "VorpenConsole", "VorpenConsole.exe", true};

// Logs first and moves afterwards; the other way round, the log would get a moved-from string.
ToolResult fail(std::string text) {
    log::error(ToolsLogTarget, "{}", text);
    return std::unexpected(std::move(text));
}

// Answers as soon as the process has been spawned, so success says nothing about how the tool
// fares later.
ToolResult start_direct(const fs::path& tool_path, const std::string& install_dir) {
    process::SpawnOptions options;
    options.program = tool_path.native();
    options.cwd = install_dir;
    auto child = process::spawn(options);
    if (!child)
        return std::unexpected(child.error());
    // The tool outlives the command; a waiter of its own keeps it from lingering as a zombie once it ends.
    process::reap_in_background(child->pid);
    return {};
}

ToolResult start_elevated(const fs::path& tool_path, const std::string& install_dir) {
    process::SpawnOptions options;
    options.program = "powershell";
    // The whole command is one argument after "-Command"; its paths were already quoted by
    // elevated_start_command.
    options.args = {"-Command", elevated_start_command(tool_path.native(), install_dir)};
    // With no input to read, PowerShell cannot sit waiting on the launcher's own standard input.
    options.in = process::Stdio::Null;
    auto output = process::run(options);
    if (!output)
        return std::unexpected(output.error());
    // PowerShell may run and still fail to start the tool; its error output then becomes the
    // reason. Those bytes need not be valid UTF-8, hence the lossy conversion before they reach
    // the log and the page.
    if (!output->status.success())
        return std::unexpected(utf8_lossy(output->err));
    return {};
}

ToolResult start_tool(const Tool& tool, const std::string& install_dir) {
    log::info(ToolsLogTarget, "Starting {} for directory: {}", tool.title, install_dir);
    if (auto usable = check_install_dir(install_dir); !usable)
        return fail(usable.error());
    // For the folder "/games/z" and UltraTesk this gives
    // "/games/z/!tools/UltraTesk/UltraTeskMeter.exe".
    const fs::path tool_path = fs::path{install_dir} / "!tools" / tool.folder / tool.executable;
    // Links are followed, so a link to a tool counts and a dangling one does not. The log gets the
    // full path while the caller gets only the short text, which is why fail is not used here.
    if (!exists_followed(tool_path)) {
        log::error(ToolsLogTarget, "{} not found at: {}", tool.title, quote_debug(tool_path.native()));
        return std::unexpected(std::string{tool.title} + " not found");
    }
    // Both ways return a bare reason, and the tool's title is put in front of it once, below.
    auto started = tool.elevated ? start_elevated(tool_path, install_dir) : start_direct(tool_path, install_dir);
    if (!started)
        return fail("Failed to start " + std::string{tool.title} + ": " + started.error());
    log::info(ToolsLogTarget, "{} started successfully", tool.title);
    return {};
}

}  // namespace

// "-Verb RunAs" is what asks Windows for administrator rights. Quoting each path keeps a folder
// name with spaces in one argument.
std::string elevated_start_command(const std::string& tool_path, const std::string& working_dir) {
    return "Start-Process -FilePath " + powershell_quote(tool_path) + " -Verb RunAs -WorkingDirectory " +
           powershell_quote(working_dir);
}

ToolResult start_tool_dpsmeter(const std::string& install_dir) {
    return start_tool(DpsMeter, install_dir);
}

ToolResult start_tool_ultratesk(const std::string& install_dir) {
    return start_tool(UltraTesk, install_dir);
}

ToolResult start_tool_vorpenconsole(const std::string& install_dir) {
    return start_tool(VorpenConsole, install_dir);
}

ToolResult fix_flicker(const std::string& install_dir) {
    log::info(ToolsLogTarget, "Attempting to fix flickering for directory: {}", install_dir);
    if (auto usable = check_install_dir(install_dir); !usable)
        return fail(usable.error());
    const fs::path source = fs::path{install_dir} / game::FlickerFixSource;
    const fs::path target = fs::path{install_dir} / "system.cfg";
    // Checked before anything is written: when the fix is not there, the client's current
    // "system.cfg" stays as it is.
    if (!exists_followed(source)) {
        log::error(ToolsLogTarget, "Fixes directory or system.cfg not found at: {}", quote_debug(source.native()));
        return std::unexpected("Fixes directory or system.cfg not found");
    }
    log::info(ToolsLogTarget, "Copying system.cfg from fixes directory");
    if (auto copied = replace_with_copy(source, target); !copied)
        return fail("Failed to copy system.cfg: " + copied.error());
    log::info(ToolsLogTarget, "Flicker fix applied successfully");
    return {};
}

ToolResult fix_default_renderer(const std::string& install_dir) {
    log::info(ToolsLogTarget, "Attempting to reset default renderer for directory: {}", install_dir);
    if (auto usable = check_install_dir(install_dir); !usable)
        return fail(usable.error());
    const fs::path target = fs::path{install_dir} / "system.cfg";
    // A file that is already gone counts as success, so running the reset twice gives the same
    // answer.
    if (!exists_followed(target)) {
        log::info(ToolsLogTarget, "No system.cfg file found to remove");
    } else {
        log::info(ToolsLogTarget, "Removing existing system.cfg file");
        // Removes the name itself: if "system.cfg" is a link, the link goes and the file it points
        // to stays. A folder under that name is refused and reported as an error.
        if (::unlink(target.c_str()) != 0)
            return fail("Failed to remove system.cfg: " + last_os_error_text());
        log::info(ToolsLogTarget, "Successfully removed system.cfg");
    }
    log::info(ToolsLogTarget, "Default renderer reset completed");
    return {};
}

}  // namespace qm::game_launcher
