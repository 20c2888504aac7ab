// The game tools and the client fixes over a temporary game folder, with a fake `powershell` first in PATH.
#include "game_launcher/game_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "game_launcher/fake_games.hpp"
#include "game_launcher/text_forms.hpp"
#include "support/fake_shell.hpp"
#include "support/file_size_limit.hpp"
#include "support/invoke.hpp"

namespace qm::game_launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// U+2019 as raw UTF-8 bytes, so expected texts can be built by plain concatenation. PowerShell
// accepts this character as a closing single quote, just like the ASCII one.
const std::string Curly = "\xE2\x80\x99";  // ’

// Each test builds the tools or fixes it needs under `game_`, runs a command through `run` and
// compares the answer with `ok()` or `error(text)`. What a started program received is read back
// from the files it wrote, and the log is checked through `log_`.
class GameTools : public testing::Test {
protected:
    void SetUp() override {
        // The folder name holds a space, an ASCII quote pair and a curly quote, so any command
        // line built from it without proper quoting falls apart.
        game_ = home_.home() / ("Player" + Curly + "s 'game'");
        bin_ = home_.home() / "bin";
        fs::create_directories(bin_);
        fs::create_directories(game_);
        // `bin_` comes first so that the fake is the one found. The system folders stay because
        // the fake itself needs `dirname`. The last step of the VorpenConsole test also counts on
        // those folders having no `powershell` of their own.
        home_.set_env("PATH", bin_.native() + ":/usr/bin:/bin");
    }

    // A stand-in for PowerShell that records its two arguments and exits with `code` (saying "Access denied" on
    // standard error when it fails).
    void install_powershell(int code) {
        // `printf '%s'` records the arguments byte for byte, while `echo` adds a newline, hence
        // "2\n" for the count but a bare "-Command" below. The line on standard output is there to
        // show that it stays out of the error text. With code 1 the script ends in "echo 'Access
        // denied' >&2" and "exit 1".
        write_file(
            bin_ / "powershell",
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "printf '%s' \"$1\" > \"$d/arg1\"\n"
            "printf '%s' \"$2\" > \"$d/arg2\"\n"
            "echo $# > \"$d/argc\"\n"
            "echo 'some output'\n" +
                std::string{code == 0 ? "exit 0\n" : "echo 'Access denied' >&2\nexit " + std::to_string(code) + "\n"});
        ::chmod((bin_ / "powershell").c_str(), 0755);
    }

    fs::path tool(const std::string& folder, const std::string& exe) const { return game_ / "!tools" / folder / exe; }

    // The outer layer of the result tells whether the call was carried out at all, the inner one
    // is the command's own answer. A missing outer value is reported here, because the default
    // answer returned in its place does not show that failure.
    app::CommandResult run(const std::string& command, const std::string& install_dir) {
        auto result = test::invoke(shell_, command, {{"installDir", install_dir}});
        EXPECT_TRUE(result);
        return result.value_or(app::CommandResult{});
    }
    static app::CommandResult ok() { return app::Json(nullptr); }
    static app::CommandResult error(const std::string& text) { return std::unexpected(app::Json(text)); }

    test::TempHome home_;
    test::LogCapture log_;
    fs::path game_, bin_;
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
};

TEST_F(GameTools, MissingToolsStartNothing) {
    struct Case {
        std::string command, title, path;
    };
    const std::vector<Case> cases = {
        {"start_tool_dpsmeter", "DPS meter", "DPSMeter/DPSMeter.exe"},
        {"start_tool_ultratesk", "UltraTeskMeter", "UltraTesk/UltraTeskMeter.exe"},
        {"start_tool_vorpenconsole", "VorpenConsole", "VorpenConsole/VorpenConsole.exe"},
    };
    // Installed although no start is expected: had the VorpenConsole command reached PowerShell,
    // the fake would have left its `argc` file for the last check.
    install_powershell(0);
    for (const auto& c : cases) {
        // The "Starting" line is logged even for a tool that is missing, so both log entries are
        // expected along with the short answer. Only the log names the full path.
        EXPECT_EQ(run(c.command, game_.native()), error(c.title + " not found"));
        EXPECT_TRUE(log_.has("[app_lib][INFO]", "Starting " + c.title + " for directory: " + game_.native()));
        EXPECT_TRUE(log_.has("[app_lib][ERROR]",
                             c.title + " not found at: \"" + (game_ / "!tools").native() + "/" + c.path + "\""));
    }
    EXPECT_FALSE(fs::exists(bin_ / "argc"));
}

TEST_F(GameTools, DirectToolsStartInTheGameFolder) {
    test::write_fake_game(tool("DPSMeter", "DPSMeter.exe"), "0");
    test::write_fake_game(tool("UltraTesk", "UltraTeskMeter.exe"), "0");
    EXPECT_EQ(run("start_tool_dpsmeter", game_.native()), ok());
    EXPECT_EQ(run("start_tool_ultratesk", game_.native()), ok());
    for (const auto& exe : {tool("DPSMeter", "DPSMeter.exe"), tool("UltraTesk", "UltraTeskMeter.exe")}) {
        // The command answers without waiting for the tool to get going, so the test polls for
        // `pid`. `cwd` and `argc` are then read without another wait, which relies on the fake
        // game having written them by then.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(exe.parent_path() / "pid"); }));
        // The tool runs in the game folder, not in its own. The path is made canonical because a
        // process reports its working folder with links resolved.
        EXPECT_EQ(read_file(exe.parent_path() / "cwd"), fs::canonical(game_).native() + "\n");
        EXPECT_EQ(read_file(exe.parent_path() / "argc"), "0\n");
        const auto pid = test::recorded_pid(exe);
        // An ended child keeps its process id until its exit status is collected, so waiting for
        // the id to vanish checks that the launcher reaps the tool.
        EXPECT_TRUE(test::eventually([&] { return !test::process_exists(*pid); })) << "left as a zombie";
    }
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "DPS meter started successfully"));
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "UltraTeskMeter started successfully"));
}

TEST_F(GameTools, ToolsThatCannotBeStarted) {
    // A folder under the program's name passes a plain existence check, but executing it fails
    // with EACCES, which is error 13.
    fs::create_directories(tool("DPSMeter", "DPSMeter.exe"));
    // The length is given because the bytes contain zeros: without it the string would stop after
    // three bytes. With the execute bit set the start gets past the permission check and fails on
    // the format, error 8.
    write_file(tool("UltraTesk", "UltraTeskMeter.exe"), std::string("MZ\x90\x00\x03\x00\x00\x00", 8));
    ::chmod(tool("UltraTesk", "UltraTeskMeter.exe").c_str(), 0755);
    EXPECT_EQ(run("start_tool_dpsmeter", game_.native()),
              error("Failed to start DPS meter: Permission denied (os error 13)"));
    EXPECT_EQ(run("start_tool_ultratesk", game_.native()),
              error("Failed to start UltraTeskMeter: Exec format error (os error 8)"));
    EXPECT_TRUE(log_.has("[app_lib][ERROR]", "Failed to start UltraTeskMeter: Exec format error (os error 8)"));
}

TEST_F(GameTools, VorpenConsoleGoesThroughPowerShellQuotedSafely) {
    // The file needs no execute bit, since the launcher only hands its path to PowerShell.
    write_file(tool("VorpenConsole", "VorpenConsole.exe"), "tool");
    install_powershell(0);
    // The recorded files are read straight after the answer, so the command must have waited for
    // PowerShell to end.
    EXPECT_EQ(run("start_tool_vorpenconsole", game_.native()), ok());
    EXPECT_EQ(read_file(bin_ / "argc"), "2\n");
    EXPECT_EQ(read_file(bin_ / "arg1"), "-Command");
    // Each ' and ’ of the folder is doubled, so neither can end the string early.
    const std::string quoted_game = "'" + home_.home().native() + "/Player" + Curly + Curly + "s ''game'''";
    // The folder's name ends in a quote, so `quoted_game` ends in three: two for the doubled quote
    // and one that closes the string. `substr` drops the closing one, so the tool's path can go on
    // inside the same string and close it after ".exe".
    EXPECT_EQ(read_file(bin_ / "arg2"), "Start-Process -FilePath " + quoted_game.substr(0, quoted_game.size() - 1) +
                                            "/!tools/VorpenConsole/VorpenConsole.exe' -Verb RunAs -WorkingDirectory " +
                                            quoted_game);
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "VorpenConsole started successfully"));

    // A non-zero exit counts as a failed start. The answer carries standard error as it came,
    // final newline included, and nothing of standard output.
    install_powershell(1);
    EXPECT_EQ(run("start_tool_vorpenconsole", game_.native()), error("Failed to start VorpenConsole: Access denied\n"));
    EXPECT_TRUE(log_.contains("[app_lib][ERROR] Failed to start VorpenConsole: Access denied"));

    // With no `powershell` in PATH the process cannot be created at all, so the text is the
    // system's error 2 instead of anything a script printed.
    fs::remove(bin_ / "powershell");
    EXPECT_EQ(run("start_tool_vorpenconsole", game_.native()),
              error("Failed to start VorpenConsole: No such file or directory (os error 2)"));
}

TEST_F(GameTools, FlickerFix) {
    write_file(game_ / "system.cfg", "renderer=old\n");
    write_file(game_ / "!fixes" / "system.cfg", "renderer=fixed\n");
    ::chmod((game_ / "!fixes" / "system.cfg").c_str(), 0600);
    // The second round copies over the first one's result, so the command can be repeated. The
    // mode 0600 must arrive with the contents each time.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run("fix_flicker", game_.native()), ok());
        EXPECT_EQ(read_file(game_ / "system.cfg"), "renderer=fixed\n");
        EXPECT_EQ(fs::status(game_ / "system.cfg").permissions(), static_cast<fs::perms>(0600));
    }
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "Copying system.cfg from fixes directory"));
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "Flicker fix applied successfully"));

    // A link in place of the target is never written through (here it leads to the replacement itself, which must
    // not be emptied).
    fs::remove(game_ / "system.cfg");
    fs::create_symlink(game_ / "!fixes" / "system.cfg", game_ / "system.cfg");
    EXPECT_EQ(run("fix_flicker", game_.native()),
              error("Failed to copy system.cfg: \"" + (game_ / "system.cfg").native() +
                    "\": not a regular file (a symbolic link)"));
    EXPECT_EQ(read_file(game_ / "!fixes" / "system.cfg"), "renderer=fixed\n");
    EXPECT_TRUE(fs::is_symlink(game_ / "system.cfg"));

    fs::remove_all(game_ / "!fixes" / "system.cfg");
    fs::remove(game_ / "system.cfg");
    write_file(game_ / "system.cfg", "mine\n");
    // The missing replacement is noticed before the target is touched, so the player's file keeps
    // its contents.
    EXPECT_EQ(run("fix_flicker", game_.native()), error("Fixes directory or system.cfg not found"));
    EXPECT_TRUE(log_.has("[app_lib][ERROR]", "Fixes directory or system.cfg not found at: \"" +
                                                 (game_ / "!fixes" / "system.cfg").native() + "\""));
    EXPECT_EQ(read_file(game_ / "system.cfg"), "mine\n");
}

// A fix whose copy fails half-way (the file-size limit stands for a full disk) leaves the client's own settings whole.
TEST_F(GameTools, AFlickerFixCutShortLeavesTheSettingsWhole) {
    write_file(game_ / "system.cfg", "mine\n");
    write_file(game_ / "!fixes" / "system.cfg", "renderer=fixed and a good deal longer than the player's own\n");
    {
        // Writing past 8 bytes fails with EFBIG, error 27, and the replacement is far longer than
        // that. The inner scope lifts the limit before the checks below.
        test::FileSizeLimit full{8};
        EXPECT_EQ(run("fix_flicker", game_.native()), error("Failed to copy system.cfg: File too large (os error 27)"));
    }
    EXPECT_EQ(read_file(game_ / "system.cfg"), "mine\n");
    // The two entries are "system.cfg" and "!fixes". A half-written temporary file would be a
    // third.
    EXPECT_EQ(std::distance(fs::directory_iterator{game_}, fs::directory_iterator{}), 2) << "nothing left beside it";
}

TEST_F(GameTools, DefaultRendererReset) {
    // Nothing to remove counts as success, since the folder is already in the wanted state.
    EXPECT_EQ(run("fix_default_renderer", game_.native()), ok());
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "No system.cfg file found to remove"));
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "Default renderer reset completed"));

    write_file(game_ / "system.cfg", "x");
    EXPECT_EQ(run("fix_default_renderer", game_.native()), ok());
    EXPECT_FALSE(fs::exists(game_ / "system.cfg"));
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "Successfully removed system.cfg"));

    // Only a file is removed: a folder of that name yields EISDIR, error 21, and stays.
    fs::create_directories(game_ / "system.cfg");
    EXPECT_EQ(run("fix_default_renderer", game_.native()),
              error("Failed to remove system.cfg: Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_directory(game_ / "system.cfg"));
}

TEST_F(GameTools, RefuseAFolderThatIsNotAbsolute) {
    // The process's working folder holds a complete game: none of it may be touched through a relative folder.
    test::KeepWorkingFolder keep_folder;
    // From here "." names the complete game, and a path built on an empty folder would reach the
    // same files.
    fs::current_path(game_);
    write_file(game_ / "system.cfg", "mine");
    write_file(game_ / "!fixes" / "system.cfg", "fixed");
    install_powershell(0);
    write_file(tool("VorpenConsole", "VorpenConsole.exe"), "tool");
    struct Case {
        std::string install_dir, error;
    };
    const std::vector<Case> cases = {{"", "Install folder is not set"},
                                     {".", "Install folder is not an absolute path: \".\""}};
    for (const auto& c : cases)
        for (const std::string command : {"start_tool_dpsmeter", "start_tool_ultratesk", "start_tool_vorpenconsole",
                                          "fix_flicker", "fix_default_renderer"}) {
            EXPECT_EQ(run(command, c.install_dir), error(c.error)) << command;
            EXPECT_TRUE(log_.has("[app_lib][ERROR]", c.error));
        }
    EXPECT_EQ(read_file(game_ / "system.cfg"), "mine");
    EXPECT_FALSE(fs::exists(bin_ / "argc"));
    // Without `installDir` the call itself goes through, but the command's own answer is an error.
    const auto refused = test::invoke(shell_, "fix_flicker", app::Json::object());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_value());
}

TEST(PowerShellQuote, DoublesEveryQuoteThatEndsAString) {
    // Inside a single-quoted string PowerShell ends the text at U+2018 to U+201B as well as at the
    // ASCII quote, and takes a doubled one as a literal. Literals with a "b" after an escape are
    // split in two, since "b" is a hexadecimal digit and would be read as part of it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:/Games", "'C:/Games'"},
        {"it's", "'it''s'"},
        {"\xE2\x80\x98", "'\xE2\x80\x98\xE2\x80\x98'"},
        {"a\xE2\x80\x99"
         "b",
         "'a\xE2\x80\x99\xE2\x80\x99"
         "b'"},
        {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
        {"\xE2\x80\x9C$x\xE2\x80\x9D", "'\xE2\x80\x9C$x\xE2\x80\x9D'"},  // double quotes end nothing here
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(powershell_quote(text), quoted);
}

TEST(ShellQuote, WritesEmbeddedQuotesAsFourCharacters) {
    // A POSIX shell has no escape inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    EXPECT_EQ(shell_quote("/games/it's here"), "'/games/it'\\''s here'");
    // An empty text still has to arrive as one argument, not vanish from the command line.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("$HOME `x` \"y\""), "'$HOME `x` \"y\"'");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    // The space between "x" and "y" stays, as only the ends are trimmed.
    EXPECT_EQ(trim_white_space(" \t\n-x y\r\v\f"), "-x y");
    EXPECT_EQ(trim_white_space("\u00A0\u2003\u3000-x\u2028\u0085"), "-x");
    EXPECT_EQ(trim_white_space("\u200B-x"), "\u200B-x") << "zero width space is not white space";
    // A byte that is not valid UTF-8 is kept as it stands, and the space after it is still
    // removed.
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace qm::game_launcher
