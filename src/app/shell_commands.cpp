// The shell's own commands: program path, main window, file test, folder picker.
#include <future>

#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/window.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::app {
namespace {

// The page asks for a folder only to install a game into.
constexpr std::string_view FolderDialogTitle = "Select installation folder";

// Reads the link itself instead of calling current_exe(), which would lose the reason for a
// failure. Bytes that are not UTF-8 are replaced, since the answer is JSON text.
CommandResult get_current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return reject("Failed to resolve current exe path: " + os_error_text(ec));
    return Json(utf8_lossy(p.native()));
}

// A missing file is an ordinary answer, false, and not a rejection.
CommandResult check_file_exists(const std::string& path) {
    return Json(path_exists(path));
}

// Turns the shell's callback into a blocking call: the thread waits on a future until the dialog
// is answered. It must therefore stay on the Async road, or it would hold the calling thread for
// as long as the user takes. The answer is the chosen path, or null when the user cancels.
CommandResult open_directory_dialog(const std::optional<std::string>& default_path, const shell::AppHandle& app) {
    LogContext ctx = LogContext::make("Dialog").with_operation("OpenDirectory");
    ctx.user = "SelectFolder";
    const std::string shown = default_path ? "Some(" + quote_debug(*default_path) + ")" : "None";
    log::info("app_lib", "{} Opening directory selection dialog with default path: {}", ctx.text(), shown);

    // Held by a shared pointer because a promise can only be moved, while a callback that captures
    // the pointer can be copied.
    auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto future = promise->get_future();
    const shell::FileDialog dialog{.action = shell::FileDialog::Action::OpenFolder,
                                   .title = std::string{FolderDialogTitle},
                                   .default_path = default_path};
    app->show_file_dialog(dialog, [promise](std::vector<std::filesystem::path> chosen) {
        try {
            // An empty list means that the user cancelled. Only the first path counts, as the
            // dialog asks for a single folder.
            promise->set_value(chosen.empty() ? std::nullopt : std::optional{std::move(chosen.front())});
        } catch (const std::future_error&) {
            // Answered twice by a broken shell: the first answer stands.
        }
    });
    std::optional<std::filesystem::path> chosen;
    try {
        chosen = future.get();
    } catch (const std::future_error&) {
        return reject("Dialog channel error: channel closed");
    }
    if (!chosen) {
        log::info("app_lib", "{} User cancelled directory selection", ctx.text());
        return Json(nullptr);
    }
    const std::string& raw = chosen->native();
    log::info("app_lib", "{} User selected directory: Path({})", ctx.text(), quote_debug(raw));
    // Refused rather than repaired: with its bytes replaced the text would name a different folder
    // from the one the user chose.
    if (!is_valid_utf8(raw))
        return reject("path contains invalid UTF-8 characters");
    return Json(raw);
}

}  // namespace

// The main window commands and the program path run on the calling thread. The rest, among them
// the dialog that waits for the user, run as runtime tasks. Commands with nothing to report answer
// null.
void register_shell_commands(CommandTable& table) {
    table.add("get_current_exe_path", Road::Sync,
              [](Args&, const shell::AppHandle&) { return get_current_exe_path(); });
    table.add("show_main_window_command", Road::Sync, [](Args&, const shell::AppHandle& app) -> CommandResult {
        if (auto r = show_main_window(app); !r)
            return reject(r.error());
        return Json(nullptr);
    });
    table.add("hide_main_window_command", Road::Sync, [](Args&, const shell::AppHandle& app) -> CommandResult {
        if (auto r = hide_main_window_unless_stranded(app); !r)
            return reject(r.error());
        return Json(nullptr);
    });
    table.add("check_file_exists_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto path = a.text("path");
        if (!a.ok())
            return a.fail();
        return check_file_exists(path);
    });
    table.add("open_directory_dialog", Road::Async, [](Args& a, const shell::AppHandle& app) -> CommandResult {
        auto default_path = a.opt_text("defaultPath");
        if (!a.ok())
            return a.fail();
        return open_directory_dialog(default_path, app);
    });
    // The path is read only so that a missing or wrong argument is reported as such; a well-formed
    // call is then told that the feature belongs to another platform.
    table.add("open_folder_in_explorer", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        (void)a.text("path");
        if (!a.ok())
            return a.fail();
        return reject("This feature is only available on Windows");
    });
}

}  // namespace qm::app
