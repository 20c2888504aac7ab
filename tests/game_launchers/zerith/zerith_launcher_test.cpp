// The Zerith launcher with fake game clients (shell scripts) in a temporary install folder whose name holds blanks
// and a single quote.
#include "game_launchers/zerith/zerith_launcher.hpp"

#include <gtest/gtest.h>

#include "game/language_lock.hpp"
#include "game_launcher/fake_games.hpp"
#include "support/fake_shell.hpp"
#include "support/language_lock_wait.hpp"
#include "support/timing.hpp"

namespace qm::game_launchers {
namespace {

namespace fs = std::filesystem;
using game_launcher::LaunchContext;
using game_launcher::LaunchEnvironment;
using test::lines_of;
using test::read_file;
using test::write_file;

// The fixture puts this value into the environment and the helpers below put it into the expected
// arguments, so both sides change together.
const std::string ServerAddress = "127.0.0.1";
// Order matters, because the received arguments are compared as a sequence. These 13 switches
// follow the four arguments that carry values.
const std::vector<std::string> MainSwitches = {"-noweb",
                                               "-noauthgg",
                                               "-ncg",
                                               "-ng",
                                               "-ingameshop",
                                               "-ingamebrowser",
                                               "-hidepromo",
                                               "-nokicks",
                                               "-ls",
                                               "-nowebshop",
                                               "-win10-mouse-fix",
                                               "-unlimited-gfx",
                                               "-fix-39-weapon-switch"};

// The language option sits at index 3, which the language tests below read directly. Four valued
// arguments and 13 switches make 17.
std::vector<std::string> main_args(const std::string& language) {
    std::vector<std::string> args = {"-ip:" + ServerAddress, "-port:2106", "-cc:1", "-lang:" + language};
    args.insert(args.end(), MainSwitches.begin(), MainSwitches.end());
    return args;
}

// The direct form of the classic edition: -cc:2 in place of -cc:1, and its own shorter list of
// switches. The language is again at index 3. The shell cases expect one more switch,
// -probability, right after it, so they spell out their own list.
std::vector<std::string> classic_args(const std::string& language) {
    return {"-ip:" + ServerAddress, "-port:2106", "-cc:2",  "-lang:" + language,
            "-nowebshop",           "-noauthgg",  "-noweb", "-dnpshop",
            "-dbattlepass"};
}

// Joins with single blanks and adds no quotes, so the result matches a command line only for words
// that need none.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Destruction runs from log_ back to keep_folder_, so games_ is gone before root_ and the working
// folder guard is last. A launch moves the test process itself into the install folder, which is
// why the guard has to outlive that folder.
class ZerithLaunch : public testing::Test {
protected:
    void SetUp() override {
        install_ = root_.path() / "it's my game";
        // Both editions use the same file name, so the folder tells them apart. Each script leaves
        // its records (args, argc, cwd, pid, prefix_env) beside itself, and the tests read them
        // through parent_path().
        main_game_ = test::write_fake_game(install_ / "bin32" / "zerith.bin");
        classic_game_ = test::write_fake_game(install_ / "bin64" / "zerith.bin");
        games_.add(main_game_);
        games_.add(classic_game_);
        environment_.timing.settle = test::LaunchSettle;
        environment_.app = shell_;
        environment_.process_names = games_.lister();
        environment_.server_address = ServerAddress;
    }

    // Prefix and arguments stay unset, which gives the direct form; tests that want the shell form
    // fill them in afterwards.
    LaunchContext context(const std::string& application_id, const std::string& language = "enu") const {
        LaunchContext c;
        c.application_id = application_id;
        c.install_dir = install_.native();
        c.language = language;
        c.server_type = "main";
        return c;
    }

    // Each call uses a new launcher, so whatever carries over between two launches of a test lives
    // in environment_ or in the install folder.
    game_launcher::LaunchResult launch(const LaunchContext& c) { return ZerithLauncher{}.launch(c, environment_); }

    // Payloads keep the order in which the events were emitted, so a test can compare both their
    // number and their values.
    std::vector<std::string> game_state_events() const {
        std::vector<std::string> payloads;
        for (const auto& e : shell_->events_named("game_state_changed"))
            payloads.push_back(e.payload);
        return payloads;
    }

    test::KeepWorkingFolder keep_folder_;
    test::TempDir root_;
    fs::path install_;
    fs::path main_game_, classic_game_;
    test::OwnGames games_;
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
    LaunchEnvironment environment_;
    test::LogCapture log_;
};

TEST_F(ZerithLaunch, DirectFormsPassEachArgumentAloneInTheInstallFolder) {
    struct Case {
        std::string application_id;
        std::string language;
        fs::path game;
        std::vector<std::string> args;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"zerithmain", "enu", main_game_, main_args("enu"),
         test::LaunchContext + " Launch command (main/unix): bin32/zerith.bin " + joined(main_args("enu"))},
        {"zerith_classic", "deu", classic_game_, classic_args("deu"),
         test::LaunchContext + " Launch command (classic/unix): bin64/zerith.bin " + joined(classic_args("deu"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.application_id);
        ASSERT_TRUE(launch(context(c.application_id, c.language)));
        EXPECT_EQ(lines_of(c.game.parent_path() / "args"), c.args);
        // The count is checked apart from the lines because an argument that held a line break
        // would read as two lines in the args file.
        EXPECT_EQ(read_file(c.game.parent_path() / "argc"), std::to_string(c.args.size()) + "\n");
        EXPECT_EQ(read_file(c.game.parent_path() / "cwd"), fs::canonical(install_).native() + "\n");
        // This is the test's own working folder, while the cwd record above belongs to the game.
        EXPECT_EQ(fs::current_path(), fs::canonical(install_)) << "the launcher follows the game into its folder";
        EXPECT_TRUE(log_.has("[app_lib::game_launchers::zerith][INFO]", c.log_line));
    }
    // Fixed numbers guard the helpers: a switch lost from the expected lists is noticed here as
    // well.
    EXPECT_EQ(main_args("enu").size(), 17u);
    EXPECT_EQ(classic_args("deu").size(), 9u);
    // Two launches give two events, one for each edition, and none from elsewhere.
    EXPECT_EQ(game_state_events(), (std::vector<std::string>{"true", "true"}));
}

TEST_F(ZerithLaunch, ShellFormQuotesEveryConfiguredValue) {
    // The quote in "it's" becomes '\'' inside the quoted folder, giving '.../it'\''s my game'. The
    // path of the program is appended outside the quotes.
    const std::string q = "'" + root_.path().native() + "/it'\\''s my game'";
    struct Case {
        std::string application_id;
        std::string language;
        std::string prefix;
        std::string args;
        std::string command_line;
        fs::path game;
        std::vector<std::string> received;
        std::string prefix_env;
    };
    // What the game receives has the quotes already removed by the shell: 'two words' in the
    // settings is the single argument two words here.
    std::vector<std::string> main_received = main_args("enu");
    main_received.insert(main_received.end(), {"-extra", "two words"});
    const std::vector<std::string> classic_with_probability = {
        "-ip:" + ServerAddress, "-port:2106", "-cc:2",  "-lang:it's", "-probability",
        "-nowebshop",           "-noauthgg",  "-noweb", "-dnpshop",   "-dbattlepass"};
    std::vector<std::string> classic_received = classic_with_probability;
    classic_received.push_back("-windowed");
    // The address and the language are quoted even when they hold nothing special, as in
    // -lang:'enu'. Blanks around the prefix and the arguments are trimmed, but the two blanks
    // after -extra stay in the command line and the shell drops them. The last case has no prefix,
    // so its program path is relative to the install folder; the quoting of the values stays the
    // same.
    const std::vector<Case> cases = {
        {"zerithmain", "enu", " \tenv QM_FAKE_PREFIX=yes ", " -extra  'two words'\n",
         "env QM_FAKE_PREFIX=yes " + q + "/bin32/zerith.bin -ip:'127.0.0.1' -port:2106 -cc:1 -lang:'enu' " +
             joined(MainSwitches) + " -extra  'two words'",
         main_game_, main_received, "yes"},
        {"zerith_classic", "it's", "env QM_FAKE_PREFIX=1", "",
         "env QM_FAKE_PREFIX=1 " + q +
             "/bin64/zerith.bin -ip:'127.0.0.1' -port:2106 -cc:2 -lang:'it'\\''s' -probability -nowebshop -noauthgg "
             "-noweb -dnpshop -dbattlepass",
         classic_game_, classic_with_probability, "1"},
        {"zerith_classic", "it's", "", "-windowed",
         "bin64/zerith.bin -ip:'127.0.0.1' -port:2106 -cc:2 -lang:'it'\\''s' -probability -nowebshop -noauthgg "
         "-noweb -dnpshop -dbattlepass -windowed",
         classic_game_, classic_received, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line);
        auto ctx = context(c.application_id, c.language);
        ctx.launch_prefix = c.prefix;
        ctx.launch_args = c.args;
        ASSERT_TRUE(launch(ctx));
        // The log names the edition by a short label, not by the application id.
        const std::string label = c.application_id == "zerithmain" ? "main" : "classic";
        EXPECT_TRUE(
            log_.has("[app_lib::game_launchers::zerith][INFO]",
                     test::LaunchContext + " Launch command (" + label + "/unix with prefix): " + c.command_line));
        // The shell hands the game the same literal values the settings hold.
        EXPECT_EQ(lines_of(c.game.parent_path() / "args"), c.received);
        // The prefix sets the variable for one command only. The last two cases share a folder, so
        // the empty value in the last one also shows that the record of the case before was
        // replaced.
        EXPECT_EQ(read_file(c.game.parent_path() / "prefix_env"), c.prefix_env);
        EXPECT_EQ(read_file(c.game.parent_path() / "cwd"), fs::canonical(install_).native() + "\n");
    }
}

TEST_F(ZerithLaunch, BlankPrefixAndArgumentsKeepTheDirectForm) {
    auto ctx = context("zerithmain");
    ctx.launch_prefix = " \t ";
    // U+3000 is the ideographic space, several bytes in UTF-8, so trimming must know blanks beyond
    // ASCII. If it stayed, the arguments would count as set and the shell form would be used.
    ctx.launch_args = "\u3000\n";
    ASSERT_TRUE(launch(ctx));
    EXPECT_EQ(lines_of(main_game_.parent_path() / "args"), main_args("enu"));
}

TEST_F(ZerithLaunch, AGameThatEndsAtOnceFailsTheStartCheckAndIsReaped) {
    // This script ends at once, so the lister no longer reports it when the start check looks.
    test::write_fake_game(main_game_, "0");
    EXPECT_EQ(launch(context("zerithmain")), std::unexpected(std::string{"Failed to start game"}));
    // The event belongs to a passed start check; a failed start must not announce a running game.
    EXPECT_TRUE(game_state_events().empty());
    // A child that has ended keeps its process id until its parent waits for it, so the id
    // disappears only once the launcher has reaped the game. That may come after launch returns,
    // hence the repeated check.
    const auto pid = test::recorded_pid(main_game_);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(test::eventually([&] { return !test::process_exists(*pid); })) << "left as a zombie";
}

TEST_F(ZerithLaunch, StartCheckAndEventFailures) {
    // The frame finds the game by name: with the list of another system, only its names count.
    environment_.process_names = [] { return std::vector<std::string>{"ZERITH.bin"}; };
    // The script ends at once, so only the name in the replaced list can satisfy the check. It is
    // accepted as ZERITH.bin although the file is zerith.bin.
    test::write_fake_game(main_game_, "0");
    EXPECT_TRUE(launch(context("zerithmain"))) << "a client that already runs satisfies the check";

    // The real lister and a script that keeps running come back, so the start check passes and the
    // failing event is the one cause left for an error.
    environment_.process_names = games_.lister();
    shell_->fail_emits("window gone");
    test::write_fake_game(main_game_);
    // The launch reports failure although the game has started, because the event is sent after
    // the start check. The message of the shell is appended to the launcher's own text.
    EXPECT_EQ(launch(context("zerithmain")), std::unexpected(std::string{"Failed to emit game state: window gone"}));

    // The shell still fails its events, so success here shows that it was not used.
    environment_.app = nullptr;
    EXPECT_TRUE(launch(context("zerithmain"))) << "no handle: no event, still a success";
}

TEST_F(ZerithLaunch, InstallFolderThatCannotBeEntered) {
    struct Case {
        std::string install_dir;
        std::string error;
    };
    // The empty and the missing folder give the system's error text. A relative path is refused
    // with a text of its own, since its meaning would depend on the current folder, which launches
    // change.
    const std::vector<Case> cases = {
        {"", "Failed to change directory: No such file or directory (os error 2)"},
        {(root_.path() / "missing").native(), "Failed to change directory: No such file or directory (os error 2)"},
        {"relative/game", "Failed to change directory: the install folder is not an absolute path: \"relative/game\""},
    };
    for (const auto& c : cases) {
        // Russian would need its source folder, which this fixture does not have. Getting the
        // folder error instead shows that the install folder is entered before the language files
        // are looked at.
        auto ctx = context("zerithmain", "rus");
        ctx.install_dir = c.install_dir;
        EXPECT_EQ(launch(ctx), std::unexpected(c.error));
    }
    // The script writes its pid file when it starts, so a missing file means that no case reached
    // the game.
    EXPECT_FALSE(fs::exists(main_game_.parent_path() / "pid"));
}

// Adds language sources to the install folder: L10N is what the game reads, while !LANG_RUS and
// !LANG_ENU are the sets that a launch of the main edition copies into it. The contents differ by
// file, so a test can tell from one text which set is in place.
class MainEditionLanguage : public ZerithLaunch {
protected:
    void SetUp() override {
        // The base must run first because it sets install_; without it the files below would land
        // relative to the current folder.
        ZerithLaunch::SetUp();
        write_file(install_ / "L10N" / "ENU" / "strings.dat", "english strings");
        // Neither source holds this file, so it tells a folder that was replaced whole from one
        // that was merged.
        write_file(install_ / "L10N" / "ENU" / "old-only.dat", "only in the old folder");
        write_file(install_ / "L10N" / "components" / "ui.dat", "english ui");
        write_file(install_ / "L10N" / "fonts.dat", "shared fonts");
        // The Russian texts live in a folder named ENU as well. That is why the game is started
        // with -lang:enu after a Russian swap.
        write_file(install_ / "!LANG_RUS" / "ENU" / "strings.dat", "russian strings");
        write_file(install_ / "!LANG_RUS" / "ENU" / "deep" / "er" / "x.dat", "deep");
        write_file(install_ / "!LANG_RUS" / "components" / "ui.dat", "russian ui");
        // Only the Russian set has this folder, so a later switch to English must remove it
        // without having anything to put in its place.
        write_file(install_ / "!LANG_RUS" / "1_enu" / "a.dat", "russian 1");
        // A file directly under the source, with no counterpart in the English set: it overwrites
        // the shared one and then survives the switch back.
        write_file(install_ / "!LANG_RUS" / "fonts.dat", "russian fonts");
        write_file(install_ / "!LANG_ENU" / "ENU" / "strings.dat", "english strings");
        write_file(install_ / "!LANG_ENU" / "components" / "ui.dat", "english ui");
    }

    std::string l10n(const std::string& relative) const { return read_file(install_ / "L10N" / relative); }
    // The pid file outlives the game, so this answers for any earlier launch in the same test too.
    // Remove the file first to ask about a later one.
    bool launched() const { return fs::exists(main_game_.parent_path() / "pid"); }
    // Checks a file in a language folder, one that only the old folder has, one in components and
    // one at the top, so a swap that was only partly undone shows up.
    void expect_english_untouched() const {
        EXPECT_EQ(l10n("ENU/strings.dat"), "english strings");
        EXPECT_EQ(l10n("ENU/old-only.dat"), "only in the old folder");
        EXPECT_EQ(l10n("components/ui.dat"), "english ui");
        EXPECT_EQ(l10n("fonts.dat"), "shared fonts");
    }
    // Meant for after a launch, failed or not: the working folders of the swap must be gone by
    // then.
    void expect_no_leftovers() const { EXPECT_TRUE(test::only_language_folders_left(install_)); }
};

TEST_F(MainEditionLanguage, RussianReplacesTheLanguageFoldersAndStartsWithTheEnglishOption) {
    ASSERT_TRUE(launch(context("zerithmain", "rus")));
    // Index 3 is the language option; the context asked for rus.
    EXPECT_EQ(lines_of(main_game_.parent_path() / "args")[3], "-lang:enu");
    EXPECT_EQ(l10n("ENU/strings.dat"), "russian strings");
    EXPECT_FALSE(fs::exists(install_ / "L10N" / "ENU" / "old-only.dat")) << "the old folder is replaced whole";
    EXPECT_EQ(l10n("ENU/deep/er/x.dat"), "deep");
    EXPECT_EQ(l10n("components/ui.dat"), "russian ui");
    EXPECT_EQ(l10n("1_enu/a.dat"), "russian 1");
    EXPECT_EQ(l10n("fonts.dat"), "russian fonts");
    EXPECT_EQ(read_file(install_ / "!LANG_RUS" / "ENU" / "strings.dat"), "russian strings") << "source kept";
    expect_no_leftovers();

    // Back to English on the next launch; entries only L10N holds stay.
    write_file(install_ / "L10N" / "mine.txt", "player's file");
    // This launch starts from the Russian state left by the first one, so it tests a real switch
    // and not a copy over equal files.
    ASSERT_TRUE(launch(context("zerithmain", "enu")));
    EXPECT_EQ(l10n("ENU/strings.dat"), "english strings");
    EXPECT_FALSE(fs::exists(install_ / "L10N" / "1_enu")) << "removed, and the English source has none";
    EXPECT_EQ(l10n("fonts.dat"), "russian fonts") << "not part of the English source";
    EXPECT_EQ(l10n("mine.txt"), "player's file");
    expect_no_leftovers();
}

TEST_F(MainEditionLanguage, LeftOversOfAnInterruptedSwapAreNotMergedIn) {
    // These are the names the swap itself uses for its working folders. If it built on top of an
    // old staging folder, half-copied.dat would end up in L10N.
    write_file(install_ / ".L10N.staging" / "ENU" / "half-copied.dat", "stale");
    write_file(install_ / ".L10N.previous" / "ENU" / "strings.dat", "older");
    ASSERT_TRUE(launch(context("zerithmain", "rus")));
    EXPECT_FALSE(fs::exists(install_ / "L10N" / "ENU" / "half-copied.dat"));
    EXPECT_EQ(l10n("ENU/strings.dat"), "russian strings");
    expect_no_leftovers();
}

TEST_F(MainEditionLanguage, OtherLanguagesUseTheEnglishFilesWhenPresent) {
    // "RUS" is not Russian: the English files, and the value as it is.
    ASSERT_TRUE(launch(context("zerithmain", "RUS")));
    EXPECT_EQ(lines_of(main_game_.parent_path() / "args")[3], "-lang:RUS");
    // This text was the same before the launch, so it cannot prove a copy. The missing
    // old-only.dat below does.
    EXPECT_EQ(l10n("ENU/strings.dat"), "english strings");
    EXPECT_FALSE(fs::exists(install_ / "L10N" / "ENU" / "old-only.dat"));

    // Without "!LANG_ENU" nothing is touched.
    fs::remove_all(install_ / "!LANG_ENU");
    // The launch above removed this file, so it is written again; its survival then shows that no
    // swap took place.
    write_file(install_ / "L10N" / "ENU" / "old-only.dat", "only in the old folder");
    ASSERT_TRUE(launch(context("zerithmain", "enu")));
    EXPECT_EQ(l10n("ENU/old-only.dat"), "only in the old folder");
}

TEST_F(MainEditionLanguage, ClassicEditionLeavesTheFoldersAlone) {
    ASSERT_TRUE(launch(context("zerith_classic", "rus")));
    // The classic edition passes the language on as it is, where the main edition turns rus into
    // enu. The Russian source is present here, so leaving L10N alone is the edition's choice and
    // not the lack of files.
    EXPECT_EQ(lines_of(classic_game_.parent_path() / "args")[3], "-lang:rus");
    expect_english_untouched();
}

TEST_F(MainEditionLanguage, AFailedSwapStartsNothingAndKeepsTheOldLanguage) {
    // A link to nothing cannot be copied: the copy fails half-way through the Russian files.
    fs::create_symlink(install_ / "nowhere", install_ / "!LANG_RUS" / "ENU" / "broken.dat");
    // The swap is all or nothing: files that copied well before the broken link must not show up
    // in L10N either.
    EXPECT_EQ(launch(context("zerithmain", "rus")),
              std::unexpected(std::string{"Failed to copy Russian language files: No such file or directory (os "
                                          "error 2)"}));
    expect_english_untouched();
    expect_no_leftovers();
    EXPECT_FALSE(launched());

    // A missing Russian source fails the launch, while a missing English one is simply skipped, as
    // the test of the other languages shows.
    fs::remove_all(install_ / "!LANG_RUS");
    EXPECT_EQ(launch(context("zerithmain", "rus")), std::unexpected("Russian language directory not found at: \"" +
                                                                    (install_ / "!LANG_RUS").native() + "\""));
    expect_english_untouched();
    // Covers both attempts, since a pid file from either would still be here.
    EXPECT_FALSE(launched());
}

TEST_F(MainEditionLanguage, APlainFileInPlaceOfL10NFailsTheCopy) {
    fs::remove_all(install_ / "L10N");
    // A file of this name blocks the folder the copy needs. The launch must report that and not
    // delete the file, which the last check confirms.
    write_file(install_ / "L10N", "not a folder");
    EXPECT_EQ(launch(context("zerithmain", "rus")),
              std::unexpected(std::string{"Failed to copy Russian language files: File exists (os error 17)"}));
    EXPECT_EQ(read_file(install_ / "L10N"), "not a folder");
}

// The game starts on whole language folders: the launch keeps their lock until its start check has seen the game, so
// no switch or other launcher changes them while the game reads them at its start. A lock held elsewhere past the wait
// fails the launch with the copy's text, and nothing starts.
TEST_F(MainEditionLanguage, TheGameStartsWhileTheLanguageFoldersAreLocked) {
    // Two layers keep two answers apart: the optional tells whether the start check ran at all,
    // and the expected inside tells whether the lock could be taken at that moment.
    std::optional<std::expected<FolderLock, FolderLockError>> at_start_check;
    environment_.process_names = [&, names = games_.lister()] {
        // The probe runs inside the launch that holds the lock, so waiting would only stall that
        // launch. A limit of zero gives the answer at once.
        at_start_check = game::lock_language_folders(install_, {.wait_limit = std::chrono::milliseconds{0}});
        return names();
    };
    ASSERT_TRUE(launch(context("zerithmain", "rus")));
    ASSERT_TRUE(at_start_check.has_value());
    // A lock taken here would mean that the launch had let go of the folders before its start
    // check.
    ASSERT_FALSE(at_start_check->has_value());
    EXPECT_EQ(at_start_check->error().kind, FolderLockError::Kind::StillHeld);
    expect_no_leftovers();

    // Shortens the wait for the lock so that the blocked launch below fails quickly. It must exist
    // before that launch, and it supplies the matching error text.
    const test::ShortLanguageLockWait short_wait{test::scaled(std::chrono::milliseconds{20})};
    // The first launch left its pid file, which would make launched() true whatever the second one
    // does.
    fs::remove(main_game_.parent_path() / "pid");
    // The lock is kept in a local variable, so it stays held through the launch below and until
    // the end of the test.
    auto other = game::lock_language_folders(install_, {});
    ASSERT_TRUE(other && other->held());
    EXPECT_EQ(launch(context("zerithmain", "enu")),
              std::unexpected("Failed to copy English language files: " + short_wait.still_held()));
    // Still the result of the first launch: the English copy waits for the lock and changes
    // nothing without it.
    EXPECT_EQ(l10n("ENU/strings.dat"), "russian strings");
    EXPECT_FALSE(launched());
    EXPECT_TRUE(
        log_.has("[app_lib::game_launchers::zerith][INFO]",
                 "Waiting for another change of the language files in " + test::quoted(install_) + " to finish"));
}

// Ids match exactly: another case, a leading blank, a mere beginning of an id, the id of another
// game and the empty string are refused.
TEST(ZerithLauncher, SupportsExactlyItsTwoEditions) {
    const ZerithLauncher launcher;
    for (const std::string id : {"zerithmain", "zerith_classic"})
        EXPECT_TRUE(launcher.supports(id)) << id;
    for (const std::string id : {"ZerithMain", " zerithmain", "zerith", "wow", ""})
        EXPECT_FALSE(launcher.supports(id)) << id;
}

}  // namespace
}  // namespace qm::game_launchers
