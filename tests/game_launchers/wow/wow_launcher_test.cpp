// The World of Warcraft launcher with a fake client (a shell script) in a temporary install folder.
#include "game_launchers/wow/wow_launcher.hpp"

#include <gtest/gtest.h>

#include "game_launcher/fake_games.hpp"
#include "support/fake_shell.hpp"

namespace qm::game_launchers {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::read_file;

// Members are destroyed in reverse order of declaration, so log_ and games_ go before root_, and
// keep_folder_ goes last. Keep that order: the game runs inside the folder that root_ holds.
class WowLaunch : public testing::Test {
protected:
    void SetUp() override {
        // The blanks and the two single quotes in this name make the shell cases depend on correct
        // quoting.
        install_ = root_.path() / "World of 'Warcraft'";
        game_ = test::write_fake_game(install_ / "Wow.exe");
        games_.add(game_);
        environment_.timing.settle = test::LaunchSettle;
        environment_.app = shell_;
        environment_.process_names = games_.lister();
    }

    // With both parameters left empty the launcher picks its direct form; a non-blank value in
    // either one picks the shell form.
    game_launcher::LaunchContext context(std::string prefix = "", std::string args = "") const {
        game_launcher::LaunchContext c;
        c.application_id = "wow";
        c.install_dir = install_.native();
        c.language = "rus";
        c.launch_prefix = std::move(prefix);
        c.launch_args = std::move(args);
        return c;
    }

    test::KeepWorkingFolder keep_folder_;
    test::TempDir root_;
    fs::path install_, game_;
    test::OwnGames games_;
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
    game_launcher::LaunchEnvironment environment_;
    test::LogCapture log_;
};

TEST_F(WowLaunch, DirectFormHasNoArguments) {
    ASSERT_TRUE(WowLauncher{}.launch(context(), environment_));
    EXPECT_EQ(read_file(install_ / "argc"), "0\n");
    // The path is made canonical because a process reports its working folder with links resolved,
    // and the temporary folder may be reached through one.
    EXPECT_EQ(read_file(install_ / "cwd"), fs::canonical(install_).native() + "\n");
    EXPECT_TRUE(
        log_.has("[app_lib::game_launchers::wow][INFO]", test::LaunchContext + " Launch command (wow/unix): Wow.exe"));
    EXPECT_EQ(shell_->events_named("game_state_changed").size(), 1u);
    EXPECT_FALSE(fs::exists(install_ / "L10N")) << "no language folders for this game";
}

TEST_F(WowLaunch, ShellForms) {
    struct Case {
        std::string prefix, args, command_line;
        std::vector<std::string> received;
    };
    // Inside single quotes a quote is written as '\'': close, escaped quote, reopen. The last
    // quote of the literal closes the folder part, and /Wow.exe follows unquoted.
    const std::string q = "'" + root_.path().native() + "/World of '\\''Warcraft'\\'''";
    // Arguments alone are enough for the shell form, which then names the program as ./Wow.exe; a
    // prefix brings the full quoted path. Outer blanks are trimmed, and 'b c' arrives as one
    // argument.
    const std::vector<Case> cases = {
        {"", "  -console  ", "./Wow.exe -console", {"-console"}},
        {"env QM_FAKE_PREFIX=on", "", "env QM_FAKE_PREFIX=on " + q + "/Wow.exe", {}},
        {"env QM_FAKE_PREFIX=on", "-a 'b c'", "env QM_FAKE_PREFIX=on " + q + "/Wow.exe -a 'b c'", {"-a", "b c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line);
        ASSERT_TRUE(WowLauncher{}.launch(context(c.prefix, c.args), environment_));
        EXPECT_TRUE(log_.has("[app_lib::game_launchers::wow][INFO]",
                             test::LaunchContext + " Launch command (wow/unix with prefix): " + c.command_line));
        EXPECT_EQ(lines_of(install_ / "args"), c.received);
    }
}

TEST_F(WowLaunch, ClassicClientSatisfiesTheStartCheck) {
    struct Case {
        std::vector<std::string> names;
        bool found;
    };
    // Either client name is enough, but it must match exactly: wow.exe differs in case and Wow
    // lacks the extension, so that list fails just like the empty one.
    const std::vector<Case> cases = {
        {{"Wow.exe"}, true}, {{"WowClassic.exe"}, true}, {{"wow.exe", "Wow"}, false}, {{}, false}};
    for (const auto& c : cases) {
        // Replacing the lister leaves the list as the one thing that differs between cases. The
        // names are copied into the lambda, so it does not depend on the loop variable.
        environment_.process_names = [names = c.names] { return names; };
        EXPECT_EQ(WowLauncher{}.launch(context(), environment_).has_value(), c.found)
            << testing::PrintToString(c.names);
    }
}

}  // namespace
}  // namespace qm::game_launchers
