/*
 * Runs the launcher's named commands against a fake desktop and compares answers, error texts,
 * window operations and log lines with literal expectations. The fixture's tests pass a fake shell
 * and JSON arguments to invoke, and must unwraps the optional result so that its value or error
 * can be compared. Answers a user would give are queued on the fake before the call, and what the
 * command did is read back from it afterwards. Log lines reach the fixture through a capture that
 * is set before each test and cleared after it. The opener pattern test at the end needs no shell.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/shell_operations.hpp"
#include "logger/log.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"

namespace qm::app {
namespace {

using test::invoke;

// An empty optional is recorded as a failure and replaced by a rejection, so the caller still has
// a CommandResult to look at and the optional is not dereferenced while empty.
CommandResult must(const std::optional<CommandResult>& r) {
    EXPECT_TRUE(r.has_value());
    return r.value_or(reject("not handled"));
}

class ShellCommands : public testing::Test {
protected:
    void SetUp() override {
        // The callback holds this and writes to lines_, so it must not outlive the fixture;
        // TearDown clears it for that reason.
        log::set_capture([this](log::Level, std::string_view, std::string_view line) {
            // The lock lets a line arrive from another thread while the test reads. The view is
            // copied into an owned string, as nothing here keeps the viewed text alive after the
            // callback.
            std::lock_guard lock{mutex_};
            lines_.emplace_back(line);
        });
    }
    void TearDown() override { log::set_capture(nullptr); }
    // Returns a copy made under the lock, so a test can walk the lines without holding it.
    std::vector<std::string> lines() {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ShellCommands, CurrentExePathNamesThisProgram) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(must(invoke(shell_, "get_current_exe_path")).value(), std::string(buf, static_cast<size_t>(n)));
}

TEST_F(ShellCommands, CheckFileExists) {
    test::TempDir dir;
    const auto file = test::write_file(dir.path() / "f", "x");
    // The link itself exists but its target is never created. The expected false shows that the
    // check follows links.
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    // The last path goes below a regular file, which the system reports differently from a missing
    // name; the command must still answer false and not an error.
    const std::pair<std::string, bool> cases[] = {{file.string(), true},
                                                  {dir.path().string(), true},
                                                  {(dir.path() / "dangling").string(), false},
                                                  {"", false},
                                                  {(file / "below").string(), false}};
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(must(invoke(shell_, "check_file_exists_command", {{"path", path}})).value(), expected);
    }
    // A missing key and a null value are told apart: each has its own error text.
    EXPECT_EQ(must(invoke(shell_, "check_file_exists_command")).error(),
              "invalid args `path` for command `check_file_exists_command`: command check_file_exists_command missing "
              "required key path");
    EXPECT_EQ(must(invoke(shell_, "check_file_exists_command", {{"path", nullptr}})).error(),
              "invalid args `path` for command `check_file_exists_command`: invalid type: null, expected a string");
}

TEST_F(ShellCommands, MainWindowShowAndHide) {
    EXPECT_EQ(must(invoke(shell_, "show_main_window_command")).value(), nullptr);
    EXPECT_EQ(must(invoke(shell_, "hide_main_window_command")).value(), nullptr);
    // Showing takes three steps in this order, hiding takes one. The list is compared before a
    // failure is scripted, so it holds just these two calls.
    EXPECT_EQ(shell_->window_ops(),
              (std::vector<std::string>{"show:main", "unminimize:main", "focus:main", "hide:main"}));
    // A failed restore is only a debug line; the window is still shown and focused.
    shell_->fail_window_op("unminimize", "boom");
    EXPECT_EQ(must(invoke(shell_, "show_main_window_command")).value(), nullptr);
    shell_->remove_window("main");
    EXPECT_EQ(must(invoke(shell_, "hide_main_window_command")).error(), "Main window not found");
    EXPECT_EQ(must(invoke(shell_, "show_main_window_command")).error(), "Main window not found");
}

// The page hides the window it sees minimised, for the tray icon to bring back. Without a tray a minimised window
// stays minimised (said once in the log); a window that is not minimised (hidden after a launch, shown again when the
// game ends) and a minimised one with a tray are hidden as before.
TEST_F(ShellCommands, AMinimisedWindowIsHiddenOnlyWhereATrayCanBringItBack) {
    struct Case {
        bool minimized;
        bool tray;
        bool hidden;
    };
    // The first case stands twice on purpose. Both runs leave the window alone, and the count
    // below must still be 1. Since each case has a new shell, the log line cannot be held back by
    // something remembered in the shell.
    for (const auto& c :
         {Case{true, false, false}, Case{true, false, false}, Case{false, false, true}, Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "minimized " << c.minimized << ", tray " << c.tray);
        auto shell = std::make_shared<test::FakeShell>();
        shell->set_minimized("main", c.minimized);
        shell->set_tray_icon_shown(c.tray);
        EXPECT_EQ(must(invoke(shell, "hide_main_window_command")).value(), nullptr);
        EXPECT_EQ(shell->window_ops(), c.hidden ? std::vector<std::string>{"hide:main"} : std::vector<std::string>{});
    }
    std::size_t said = 0;
    for (const auto& l : lines())
        said += l.find("the minimised main window stays in the task bar") != std::string::npos;
    EXPECT_EQ(said, 1u);
}

TEST_F(ShellCommands, FolderPickerAnswersAndLogs) {
    shell_->script_folder_answer(std::filesystem::path{"/games/zerith"});
    EXPECT_EQ(must(invoke(shell_, "open_directory_dialog", {{"defaultPath", "/games"}})).value(), "/games/zerith");
    EXPECT_EQ(must(invoke(shell_, "open_directory_dialog")).value(), nullptr);  // nothing scripted: cancelled
    // The byte 0xff occurs in no valid UTF-8 text, so this path cannot be given to the page as a
    // JSON string.
    shell_->script_folder_answer(std::filesystem::path{"/bad\xff"});
    EXPECT_EQ(must(invoke(shell_, "open_directory_dialog", {{"defaultPath", ""}})).error(),
              "path contains invalid UTF-8 characters");
    // An absent default path and an empty one stay distinct: nullopt for the second call, an empty
    // string for the third.
    EXPECT_EQ(shell_->folder_requests(),
              (std::vector<std::optional<std::string>>{"/games", std::nullopt, std::string{}}));
    // A folder picker of its own purpose, over the main window (the shell makes every dialog its child).
    for (const auto& dialog : shell_->file_dialogs()) {
        EXPECT_EQ(dialog.action, shell::FileDialog::Action::OpenFolder);
        EXPECT_EQ(dialog.title, "Select installation folder");
        EXPECT_FALSE(dialog.multiple);
    }

    std::string all;
    for (const auto& l : lines())
        all += l + "\n";
    const std::string ctx = "[Dialog][User:SelectFolder][Op:OpenDirectory]";
    EXPECT_NE(all.find(ctx + " Opening directory selection dialog with default path: Some(\"/games\")"),
              std::string::npos);
    EXPECT_NE(all.find(ctx + " Opening directory selection dialog with default path: None"), std::string::npos);
    EXPECT_NE(all.find(ctx + " User selected directory: Path(\"/games/zerith\")"), std::string::npos);
    EXPECT_NE(all.find(ctx + " User cancelled directory selection"), std::string::npos);
}

TEST_F(ShellCommands, OpenFolderInExplorerIsWindowsOnly) {
    // A complete call is refused for the platform, while the one below without a path gets the
    // argument error, so the arguments are checked first.
    EXPECT_EQ(must(invoke(shell_, "open_folder_in_explorer", {{"path", "/tmp"}})).error(),
              "This feature is only available on Windows");
    EXPECT_EQ(must(invoke(shell_, "open_folder_in_explorer")).error(),
              "invalid args `path` for command `open_folder_in_explorer`: command open_folder_in_explorer missing "
              "required key path");
}

TEST(OpenerPattern, AllowsWebMailAndPhoneOnly) {
    const std::string pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    const std::pair<const char*, bool> cases[] = {{"https://quillmar.net/vote", true},
                                                  {"http://example.org", true},
                                                  {"mailto:someone@example.org", true},
                                                  {"tel:12345", true},
                                                  {"file:///etc/passwd", false},
                                                  {"ftp://example.org/x", false},
                                                  {"https://a", false},
                                                  {"javascript:alert(1)", false},
                                                  {"app://localhost/index.html", false}};
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(opener_allows(pattern, url), allowed);
    }
}

}  // namespace
}  // namespace qm::app
