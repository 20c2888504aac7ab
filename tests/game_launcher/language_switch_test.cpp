// The language switch over temporary game folders of both layouts, with the progress texts the page receives and the
// configuration it leaves.
#include "game_launcher/language_switch.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "game/language_lock.hpp"
#include "game_launcher/fake_games.hpp"
#include "game_launcher/language_folders.hpp"
#include "game_launchers/zerith/zerith_launcher.hpp"
#include "support/download_lock_texts.hpp"
#include "support/fake_shell.hpp"
#include "support/file_tree.hpp"
#include "support/immutable_mark.hpp"
#include "support/invoke.hpp"
#include "support/language_lock_wait.hpp"
#include "support/other_process_lock.hpp"
#include "support/syscall_filter.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm::game_launcher {
namespace {

namespace fs = std::filesystem;
using test::Immutable;
using test::read_file;
using test::write_file;
using Texts = std::vector<std::string>;

// Passes everything to a recording shell; `on_emit` runs first and may fail the emit.
class HookedShell final : public shell::Shell {
public:
    // Runs on the thread that emits, in the middle of the switch. A test can therefore act at a
    // known progress text, for example let go of a lock or save the configuration, before the
    // switch takes its next step.
    std::function<shell::Status(std::string_view event, const nlohmann::ordered_json& payload)> on_emit;
    // Replaced by a fresh recorder before a switch, so that `texts()` shows that switch alone.
    std::shared_ptr<test::FakeShell> inner = std::make_shared<test::FakeShell>();

    // An emit refused by the hook returns before it reaches `inner`, so it is not among the
    // recorded events. An empty hook is skipped, because calling an empty `std::function` throws.
    shell::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (on_emit)
            if (auto hooked = on_emit(event, payload); !hooked)
                return hooked;
        return inner->emit(event, payload);
    }
    // From here on each call is passed to `inner` unchanged. Only `emit` can be hooked; `emit_to`
    // goes straight through.
    bool has_window(std::string_view l) override { return inner->has_window(l); }
    shell::Status show_window(std::string_view l) override { return inner->show_window(l); }
    shell::Status unminimize_window(std::string_view l) override { return inner->unminimize_window(l); }
    shell::Status focus_window(std::string_view l) override { return inner->focus_window(l); }
    shell::Status hide_window(std::string_view l) override { return inner->hide_window(l); }
    std::expected<bool, std::string> is_minimized(std::string_view l) override { return inner->is_minimized(l); }
    shell::Status create_window(const shell::WindowSpec& s) override { return inner->create_window(s); }
    shell::Status create_tray(const shell::TraySpec& s, std::function<void(std::string_view)> m,
                              std::function<void(shell::TrayClick)> c) override {
        return inner->create_tray(s, std::move(m), std::move(c));
    }
    bool can_show_tray_icon() override { return inner->can_show_tray_icon(); }
    void exit(int code) override { inner->exit(code); }
    const app::ApplicationContext& context() const override { return inner->context(); }
    fs::path log_dir() const override { return inner->log_dir(); }
    std::optional<fs::path> resource_dir() const override { return inner->resource_dir(); }
    shell::Status emit_to(std::string_view l, std::string_view e, const nlohmann::ordered_json& p) override {
        return inner->emit_to(l, e, p);
    }
    std::expected<std::uint64_t, std::string> listen(std::string_view w, std::string_view e,
                                                     const shell::EventTarget& t) override {
        return inner->listen(w, e, t);
    }
    shell::Status unlisten(std::string_view w, std::string_view e, std::uint64_t id) override {
        return inner->unlisten(w, e, id);
    }
    std::expected<shell::WindowState, std::string> window_state(std::string_view l) override {
        return inner->window_state(l);
    }
    std::vector<std::string> window_labels() override { return inner->window_labels(); }
    shell::Status toggle_maximize(std::string_view l) override { return inner->toggle_maximize(l); }
    shell::Desktop desktop() override { return inner->desktop(); }
    std::string shell_version() const override { return inner->shell_version(); }
    void show_message_dialog(const shell::MessageDialog& d, std::function<void(bool)> done) override {
        inner->show_message_dialog(d, std::move(done));
    }
    void show_file_dialog(const shell::FileDialog& d, std::function<void(std::vector<fs::path>)> done) override {
        inner->show_file_dialog(d, std::move(done));
    }
    shell::Status open_with_desktop(std::string_view u) override { return inner->open_with_desktop(u); }
    shell::Status write_clipboard(std::string_view t) override { return inner->write_clipboard(t); }
};

// Holds one game folder of each layout, both in English with the Russian files at hand. The main
// layout copies from "!LANG_RUS" or "!LANG_ENU" into "L10N", while the Classic layout renames
// folders inside "l10n". A test switches through `switch_to` or the command, then compares the
// progress texts, the files and the stored language.
class LanguageSwitch : public testing::Test {
protected:
    // Some tests call this again in mid-test for fresh folders. It only writes files and clears
    // nothing, so they remove the old folders first.
    void SetUp() override {
        // The quotes in the name make a difference between the plain path and the quoted form that
        // `q` gives, so a text that uses the wrong one fails.
        main_ = home_.home() / "Zerith \"Legacy\"";
        classic_ = home_.home() / "classic";
        test::configure_game({.application_id = "zerithmain", .install_dir = main_.native(), .language = "enu"});
        test::configure_game({.application_id = "zerith_classic", .install_dir = classic_.native(), .language = "enu"});
        write_file(main_ / "L10N" / "ENU" / "strings.dat", "english");
        write_file(main_ / "L10N" / "components" / "ui.dat", "english ui");
        // Belongs to no language folder, so a switch must leave it in place.
        write_file(main_ / "L10N" / "other.dat", "stays");
        write_file(main_ / "!LANG_RUS" / "ENU" / "strings.dat", "russian");
        // Only Russian has a "1_enu" folder. A switch to Russian has to create it and the switch
        // back has to remove it, although "!LANG_ENU" has no folder to put in its place.
        write_file(main_ / "!LANG_RUS" / "1_enu" / "x.dat", "russian 1");
        write_file(main_ / "!LANG_RUS" / "components" / "ui.dat", "russian ui");
        write_file(main_ / "!LANG_ENU" / "ENU" / "strings.dat", "english");
        write_file(main_ / "!LANG_ENU" / "components" / "ui.dat", "english ui");
        write_file(classic_ / "l10n" / "ENG" / "text.dat", "english");
        write_file(classic_ / "l10n" / "RUS" / "text.dat", "russian");
    }

    // Calls `set_language` directly, without the command layer. Only the recorder is renewed; a
    // hook set in `on_emit` stays for the next switch until the test clears it.
    std::expected<void, std::string> switch_to(const std::string& language, std::optional<std::string> game_id) {
        shell_->inner = std::make_shared<test::FakeShell>();
        return set_language(language, game_id, shell_);
    }
    Texts texts() const {
        Texts out;
        // The payload is kept as JSON text, so it is parsed to get the plain string back.
        for (const auto& e : shell_->inner->events_named("language_switch_progress"))
            out.push_back(nlohmann::json::parse(e.payload).get<std::string>());
        return out;
    }
    std::string language() const { return config::get_config_cached().language; }
    // The quoted form of a path in the texts.
    static std::string q(const fs::path& p) { return test::quoted(p); }
    std::string main_file(const std::string& relative) const { return read_file(main_ / "L10N" / relative); }

    test::TempHome home_;
    test::LogCapture log_;
    fs::path main_, classic_;
    std::shared_ptr<HookedShell> shell_ = std::make_shared<HookedShell>();
};

TEST_F(LanguageSwitch, MainLayoutToRussianAndBack) {
    // The pick is trimmed and lowercased to decide and to store, as "rus" below shows, but the
    // start text repeats it as given, spaces included.
    ASSERT_TRUE(switch_to(" RuS ", "zerith"));
    // The copy comes before the removal: the new files are complete before an old folder goes.
    // "1_enu" is not named among the removed folders, because the English "L10N" has none.
    EXPECT_EQ(texts(), (Texts{"Starting language switch from enu to  RuS ...", "Checking Russian language directory...",
                              "Copying Russian language files...", "Removing existing language directories...",
                              "Removing directory: ENU...", "Removing directory: components...",
                              "Successfully switched to Russian language"}));
    EXPECT_EQ(language(), "rus");
    EXPECT_EQ(main_file("ENU/strings.dat"), "russian");
    EXPECT_EQ(main_file("1_enu/x.dat"), "russian 1");
    EXPECT_EQ(main_file("components/ui.dat"), "russian ui");
    EXPECT_EQ(main_file("other.dat"), "stays");
    EXPECT_TRUE(
        log_.has("[app_lib][INFO]", "Starting language switch from enu to  RuS  in directory: " + main_.native()));
    EXPECT_TRUE(log_.has("[app_lib][INFO]", "Removing directory: " + q(main_ / "L10N" / "ENU")));

    // Without a game id the switch works on the main layout's folder. This time "1_enu" is there
    // to be removed.
    ASSERT_TRUE(switch_to("enu", std::nullopt));
    EXPECT_EQ(texts(), (Texts{"Starting language switch from rus to enu...", "Checking English language directory...",
                              "Copying English language files...", "Removing existing language directories...",
                              "Removing directory: ENU...", "Removing directory: 1_enu...",
                              "Removing directory: components...", "Successfully switched from Russian to enu"}));
    EXPECT_EQ(language(), "enu");
    EXPECT_EQ(main_file("ENU/strings.dat"), "english");
    EXPECT_FALSE(fs::exists(main_ / "L10N" / "1_enu"));
    EXPECT_EQ(main_file("components/ui.dat"), "english ui");
    EXPECT_TRUE(test::only_language_folders_left(main_));
}

// A sandbox's system-call filter may refuse the newer calls the switch prefers (a rename that never replaces, a copy
// inside the kernel) with EPERM rather than ENOSYS: the switch takes the older road then too. Each refusal in a
// process of its own.
TEST_F(LanguageSwitch, SwitchesWhereASandboxRefusesTheNewerCalls) {
    // The threadsafe style starts the test program anew for the child instead of only forking, so
    // threads already running in this process cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* call : {"renameat2", "copy_file_range"}) {
        SCOPED_TRACE(call);
        // The exit codes tell the outcomes apart: 2 when the filter could not be set up, 1 when
        // the switch went wrong, 0 when all is as expected. `_Exit` skips destructors, so the
        // child does not run the fixture's cleanup. The line on standard error must match too, and
        // shows what the switch left when it does not.
        EXPECT_EXIT(
            {
                if (!test::refuse_system_call(*test::system_call_number(call), EPERM))
                    std::_Exit(2);
                const bool switched = switch_to("rus", "zerith").has_value();
                std::cerr << "switched: " << switched << ", " << language() << ", " << main_file("ENU/strings.dat")
                          << "\n";
                std::_Exit(switched && language() == "rus" && main_file("ENU/strings.dat") == "russian" ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "switched: 1, rus, russian");
    }
}

TEST_F(LanguageSwitch, ClassicLayoutToRussianAndBack) {
    const fs::path l10n = classic_ / "l10n";
    // "ENG" is the folder in use whatever language it holds. Picking Russian moves the English
    // files to "ENG_BACKUP" and the Russian ones to "ENG", so a filled "ENG_BACKUP" is the sign
    // that Russian is active.
    ASSERT_TRUE(switch_to("rus", "zerith_classic"));
    EXPECT_EQ(texts(), (Texts{"Starting language switch from enu to rus...", "Preparing Classic language switch...",
                              "Renaming ENG -> ENG_BACKUP...", "Renaming RUS -> ENG...",
                              "Successfully switched to Russian language"}));
    EXPECT_EQ(read_file(l10n / "ENG" / "text.dat"), "russian");
    EXPECT_EQ(read_file(l10n / "ENG_BACKUP" / "text.dat"), "english");
    EXPECT_FALSE(fs::exists(l10n / "RUS"));
    EXPECT_EQ(language(), "rus");

    // Russian again: the folders already hold it, so nothing moves.
    ASSERT_TRUE(switch_to("rus", "zerith_classic"));
    EXPECT_EQ(texts(), Texts{"Starting language switch from rus to rus..."});
    EXPECT_TRUE(
        log_.has("[app_lib][INFO]", "Classic Russian language files are already active in: " + q(l10n / "ENG")));
    EXPECT_EQ(read_file(l10n / "ENG" / "text.dat"), "russian");
    EXPECT_EQ(read_file(l10n / "ENG_BACKUP" / "text.dat"), "english");
    EXPECT_EQ(language(), "rus");

    // The two renames are undone: "ENG" goes back to "RUS" and "ENG_BACKUP" to "ENG". The text
    // repeats "ENU" as picked, while the stored value is lowercase.
    ASSERT_TRUE(switch_to("ENU", "zerith_classic"));
    EXPECT_EQ(texts(), (Texts{"Starting language switch from rus to ENU...", "Restoring English language files...",
                              "Successfully switched from Russian to ENU"}));
    EXPECT_EQ(read_file(l10n / "ENG" / "text.dat"), "english");
    EXPECT_EQ(read_file(l10n / "RUS" / "text.dat"), "russian");
    EXPECT_FALSE(fs::exists(l10n / "ENG_BACKUP"));
    EXPECT_EQ(language(), "enu");

    // Back from Russian without a backup is only a warning.
    test::configure_game({.application_id = "zerith_classic", .install_dir = classic_.native(), .language = "RUS"});
    // The stored "RUS" asks for a way back although the folders already hold English. With no
    // backup to restore, the switch warns, moves nothing and still stores the new language.
    ASSERT_TRUE(switch_to("deu", "zerith_classic"));
    EXPECT_TRUE(log_.has("[app_lib][WARN]", "Classic ENG_BACKUP directory is missing at: " + q(l10n / "ENG_BACKUP") +
                                                ". Assuming ENG is already active."));
    EXPECT_EQ(language(), "deu");
}

// The language is stored once for every game, so it can say otherwise than the classic folders (Russian chosen on
// Classic and English on Legacy, a switch cut short before the save, a settings file that cannot be written). The
// folders decide: the player always gets the language picked.
TEST_F(LanguageSwitch, ClassicFoldersDecideWhatTheSwitchDoes) {
    const fs::path l10n = classic_ / "l10n";
    // Makes the same two renames as a Russian pick but leaves the settings alone, so folders and
    // stored language disagree.
    auto russian_active = [&] {
        fs::rename(l10n / "ENG", l10n / "ENG_BACKUP");
        fs::rename(l10n / "RUS", l10n / "ENG");
    };
    struct Switch {
        std::string language;
        std::string game_id;
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<Switch> switches;  // each answers null
        // Another launcher holds the folders' lock at the last switch, and does this before it lets go.
        std::function<void()> while_waiting;
        Texts last_texts;
        // An empty string is also used as "the folder must not exist" for the backup, which the
        // loop checks separately.
        std::string eng, rus, backup;  // what each folder holds; empty: it is missing
        std::string stored;
    };
    const std::string restored = "Restoring English language files...";
    const std::string waiting = "Waiting for another change of the language files to finish...";
    // An "ENG_BACKUP" that holds no file (a Russian pick made before an install filled "ENG"), beside whole "ENG" and
    // "RUS", and `stored` as the language of the settings.
    auto empty_backup = [&](const std::string& stored, bool with_folders) {
        // The returned function outlives this call, so the two parameters are captured by copy.
        // `l10n` may be captured by reference, since it lives as long as the test.
        return [&l10n, stored, with_folders, this] {
            // With `with_folders` the backup holds "textures/ui" and still no file. Both forms
            // must count as no backup: judged by its existence alone, the folder would pass for a
            // sign of active Russian files.
            fs::create_directories(l10n / "ENG_BACKUP" / (with_folders ? "textures/ui" : ""));
            test::configure_game(
                {.application_id = "zerith_classic", .install_dir = classic_.native(), .language = stored});
        };
    };
    // Expected in full even with an empty "ENG_BACKUP" in the way: that folder must not stop "ENG"
    // from taking its name, nor cause the English files to be dropped as if a backup existed.
    const Texts to_russian = {"Starting language switch from enu to rus...", "Preparing Classic language switch...",
                              "Renaming ENG -> ENG_BACKUP...", "Renaming RUS -> ENG...",
                              "Successfully switched to Russian language"};
    // In the first case the Legacy switch stores "enu" while Classic still holds Russian. The last
    // switch therefore reads "from enu to enu" and yet has to restore the English files. In the
    // third the folders already hold the pick, so only the stored value changes and the start text
    // stands alone.
    const std::vector<Case> cases = {
        {"Russian on Classic, English on Legacy, English on Classic",
         {},
         {{"rus", "zerith_classic"}, {"enu", "zerith"}, {"enu", "zerith_classic"}},
         {},
         {"Starting language switch from enu to enu...", restored, "Successfully switched from Russian to enu"},
         "english",
         "russian",
         "",
         "enu"},
        {"Russian in the folders, enu stored, English picked",
         russian_active,
         {{"enu", "zerith_classic"}},
         {},
         {"Starting language switch from enu to enu...", restored, "Successfully switched from Russian to enu"},
         "english",
         "russian",
         "",
         "enu"},
        {"Russian in the folders, enu stored, Russian picked",
         russian_active,
         {{"rus", "zerith_classic"}},
         {},
         {"Starting language switch from enu to rus..."},
         "russian",
         "",
         "english",
         "rus"},
        {"another launcher switches to Russian while this one waits for the folders",
         {},
         {{"rus", "zerith_classic"}},
         russian_active,
         {"Starting language switch from enu to rus...", waiting},
         "russian",
         "",
         "english",
         "rus"},
        {"an empty ENG_BACKUP, English picked with Russian stored",
         empty_backup("rus", false),
         {{"enu", "zerith_classic"}},
         {},
         {"Starting language switch from rus to enu...", restored, "Successfully switched from Russian to enu"},
         "english",
         "russian",
         "",
         "enu"},
        {"an ENG_BACKUP of empty folders, English picked with Russian stored",
         empty_backup("rus", true),
         {{"enu", "zerith_classic"}},
         {},
         {"Starting language switch from rus to enu...", restored, "Successfully switched from Russian to enu"},
         "english",
         "russian",
         "",
         "enu"},
        {"an empty ENG_BACKUP, Russian picked with English stored",
         empty_backup("enu", false),
         {{"rus", "zerith_classic"}},
         {},
         to_russian,
         "russian",
         "",
         "english",
         "rus"},
        {"an ENG_BACKUP of empty folders, German picked with English stored",
         empty_backup("enu", true),
         {{"deu", "zerith_classic"}},
         {},
         {"Starting language switch from enu to deu..."},
         "english",
         "russian",
         "",
         "deu"},
    };
    // A missing file reads as empty, which matches the way the cases write a missing folder.
    auto holds = [&](const std::string& folder) {
        const fs::path file = l10n / folder / "text.dat";
        return fs::exists(file) ? read_file(file) : std::string{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are rebuilt for each case, and `SetUp` also puts the stored language back
        // to "enu".
        fs::remove_all(classic_);
        fs::remove_all(main_);
        SetUp();
        if (c.arrange)
            c.arrange();
        // Declared outside the inner loop because the hook refers to it and must be able to let
        // the lock go during the last switch.
        std::optional<FolderLock> other;
        for (std::size_t i = 0; i < c.switches.size(); ++i) {
            const auto& s = c.switches[i];
            // Only the last switch has to wait. The earlier ones prepare the folders and run
            // without a lock in their way.
            if (i + 1 == c.switches.size() && c.while_waiting) {
                auto taken = game::lock_language_folders(classic_, {});
                ASSERT_TRUE(taken && taken->held());
                other.emplace(std::move(*taken));
                shell_->on_emit = [&](std::string_view, const nlohmann::ordered_json& text) -> shell::Status {
                    // The folders change while the lock is still held, and only then is it
                    // released. The switch must therefore look at them again once it has the lock:
                    // what it saw before the wait no longer holds. Testing `other` makes the hook
                    // act once.
                    if (text == waiting && other) {
                        c.while_waiting();
                        other.reset();
                    }
                    return {};
                };
            }
            shell_->inner = std::make_shared<test::FakeShell>();
            // Goes through the command, so the answer checked is the one the page gets: null for
            // success.
            const auto answer =
                test::invoke(shell_, "set_language_command", {{"language", s.language}, {"gameId", s.game_id}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, app::CommandResult{nullptr})
                << s.language << " on " << s.game_id << ": " << (answer->has_value() ? "" : answer->error().dump());
        }
        // The hook refers to locals of this round, so it is cleared before they go.
        shell_->on_emit = nullptr;
        EXPECT_EQ(texts(), c.last_texts);
        EXPECT_EQ(holds("ENG"), c.eng);
        EXPECT_EQ(holds("RUS"), c.rus);
        EXPECT_EQ(holds("ENG_BACKUP"), c.backup);
        // `holds` gives an empty string for an empty folder as well as for a missing one, so the
        // existence is checked on its own.
        EXPECT_EQ(fs::exists(l10n / "ENG_BACKUP"), !c.backup.empty());
        EXPECT_EQ(language(), c.stored);
        // The Legacy switch deletes its old files in the background: done before the folders go.
        EXPECT_TRUE(test::only_language_folders_left(main_));
    }
}

TEST_F(LanguageSwitch, NoFolderWorkBetweenOtherLanguages) {
    // With the game folder gone, an attempt to copy language files would fail, so a success shows
    // that none was made.
    fs::remove_all(main_);
    ASSERT_TRUE(switch_to("deu", "zerith"));
    EXPECT_EQ(texts(), Texts{"Starting language switch from enu to deu..."});
    EXPECT_EQ(language(), "deu");
    EXPECT_FALSE(fs::exists(main_));
    // " rus" is not Russian as a stored value: still no folder work.
    test::configure_game({.application_id = "zerithmain", .install_dir = main_.native(), .language = " rus"});
    // The stored value is compared without trimming, unlike the picked one. From " rus" to "enu"
    // is thus a change between two other languages and needs no folder.
    ASSERT_TRUE(switch_to("enu", "zerith"));
    EXPECT_FALSE(fs::exists(main_));
}

TEST_F(LanguageSwitch, AFailedCopyKeepsTheOldLanguageAndTheConfiguration) {
    // A link to nothing cannot be copied: the switch fails half-way through the Russian files.
    fs::create_symlink(main_ / "nowhere", main_ / "!LANG_RUS" / "components" / "broken.dat");
    const auto before = config::get_config_cached();
    // Following the dangling link gives ENOENT, so the text is the one for a missing file although
    // "!LANG_RUS" itself exists.
    EXPECT_EQ(switch_to("rus", "zerith"),
              std::unexpected(std::string{"Failed to copy Russian language files: No such file or directory (os "
                                          "error 2)"}));
    EXPECT_EQ(config::get_config_cached(), before);
    EXPECT_EQ(main_file("ENU/strings.dat"), "english");
    EXPECT_EQ(main_file("components/ui.dat"), "english ui");
    // "1_enu" is new in Russian, so its absence shows that no part of the copy reached "L10N" for
    // good.
    EXPECT_FALSE(fs::exists(main_ / "L10N" / "1_enu"));
    // The failed copy must also clear its own working folders away, or they would lie in the game
    // folder until a later switch.
    EXPECT_TRUE(test::only_language_folders_left(main_));
    EXPECT_TRUE(
        log_.has("[app_lib][ERROR]", "Failed to copy Russian language files: No such file or directory (os error 2)"));

    // Nothing was lost, so the next try (once the source is sound) switches normally.
    fs::remove(main_ / "!LANG_RUS" / "components" / "broken.dat");
    // The same switch now goes through on the same folders.
    ASSERT_TRUE(switch_to("rus", "zerith"));
    EXPECT_EQ(main_file("components/ui.dat"), "russian ui");
}

TEST_F(LanguageSwitch, MissingSourcesAndUnusableFolders) {
    struct Case {
        std::string install_dir;
        std::string language;
        std::string stored;
        std::string error;
    };
    // A folder of spaces counts as not set. The rows that pick "enu" store "rus", since a switch
    // to English from another language needs no folder here and would succeed. The folder "empty"
    // is not created, and the answer names the language source inside it.
    const std::vector<Case> cases = {
        {"", "rus", "enu", "Install folder is not set"},
        {"  ", "rus", "enu", "Install folder is not set"},
        {"games/zerith", "enu", "rus", "Install folder is not an absolute path: \"games/zerith\""},
        {(home_.home() / "empty").native(), "rus", "enu",
         "Russian language directory not found at: " + q(home_.home() / "empty" / "!LANG_RUS")},
        {(home_.home() / "empty").native(), "enu", "rus",
         "English language directory not found at: " + q(home_.home() / "empty" / "!LANG_ENU")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_dir + " -> " + c.language);
        test::configure_game({.application_id = "zerithmain", .install_dir = c.install_dir, .language = c.stored});
        const auto before = config::get_config_cached();
        EXPECT_EQ(switch_to(c.language, std::nullopt), std::unexpected(c.error));
        EXPECT_EQ(config::get_config_cached(), before);
    }
    // The pick is blank after trimming. The error is about the language although the last case
    // left a folder configured that does not exist.
    EXPECT_EQ(switch_to(" \t", std::nullopt), std::unexpected(std::string{"Language must not be empty"}));
}

TEST_F(LanguageSwitch, ProgressThatCannotBeSentStopsOnlyBeforeAnyFolderWork) {
    // Each emit fails, so the very first text already ends the switch, before a folder or the
    // settings are touched.
    shell_->on_emit = [](std::string_view, const nlohmann::ordered_json&) -> shell::Status {
        return std::unexpected("page gone");
    };
    EXPECT_EQ(switch_to("rus", "zerith"), std::unexpected(std::string{"Failed to emit progress: page gone"}));
    EXPECT_EQ(main_file("ENU/strings.dat"), "english");
    EXPECT_EQ(language(), "enu");

    int sent = 0;
    shell_->on_emit = [&](std::string_view, const nlohmann::ordered_json&) -> shell::Status {
        // The start text gets through and the ones after it fail. By then the folder work is under
        // way, so a failed emit is only logged and the switch runs to its end.
        if (++sent > 1)
            return std::unexpected("page gone");
        return {};
    };
    ASSERT_TRUE(switch_to("rus", "zerith"));
    EXPECT_EQ(main_file("ENU/strings.dat"), "russian");
    EXPECT_EQ(language(), "rus");
    EXPECT_TRUE(log_.has("[app_lib][WARN]", "Failed to emit progress: page gone"));
}

TEST_F(LanguageSwitch, KeepsAChangeSavedWhileTheFoldersWereSwitched) {
    shell_->on_emit = [](std::string_view, const nlohmann::ordered_json& text) -> shell::Status {
        // Saves another setting between the start of the switch and its own save. If the switch
        // wrote back a configuration read at its start, "-console" would be lost; it has to change
        // the language in the current one.
        if (text == "Copying Russian language files...") {
            std::lock_guard lock{config::config_update_lock()};
            auto config = config::get_config_cached();
            config.set_launch_args_for_application("wow", "-console");
            config::save_config(config);
        }
        return {};
    };
    ASSERT_TRUE(switch_to("rus", "zerith"));
    EXPECT_EQ(language(), "rus");
    EXPECT_EQ(config::get_config_cached().launch_args_for_application("wow"), "-console");
}

TEST_F(LanguageSwitch, WithoutAnApplicationHandleNothingIsSent) {
    // A null shell leaves nobody to tell, and the folders and settings are switched all the same.
    ASSERT_TRUE(set_language("rus", "zerith", nullptr));
    EXPECT_EQ(main_file("ENU/strings.dat"), "russian");
    EXPECT_EQ(language(), "rus");
}

TEST_F(LanguageSwitch, ProgressRecordKeepsTheLatestStartText) {
    auto shell = std::make_shared<test::FakeShell>();
    // A null `gameId` is accepted, and between these two languages no folder is needed.
    ASSERT_TRUE(test::invoke(shell, "set_language_command", {{"language", "deu"}, {"gameId", nullptr}}));
    const app::Json progress = {{"message", "Starting language switch from enu to deu..."}, {"percentage", 0}};
    // The record still holds the start text and 0 percent after the switch has ended, so it cannot
    // be used to tell that a switch is done.
    EXPECT_EQ(test::invoke(shell, "get_language_switch_progress"), app::CommandResult{progress});
    // `language` is required. The refusal is the command's own answer, and the stored language
    // stays "deu".
    const auto refused = test::invoke(shell, "set_language_command", {{"gameId", "zerith"}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_value());
    EXPECT_EQ(language(), "deu");
}

// Another launcher, or a download's check of the folder, holds the game folder's language lock: the switch waits for it
// and tells the page, then switches. One held past the wait fails with the text of the first step that would change a
// folder, and nothing changes.
TEST_F(LanguageSwitch, WaitsForTheLanguageLockAndFailsWhenItStaysHeld) {
    const std::string waiting = "Waiting for another change of the language files to finish...";
    // The test takes the lock in the same process that then switches, so the lock has to exclude a
    // second holder inside one process as well.
    auto taken = game::lock_language_folders(main_, {});
    ASSERT_TRUE(taken && taken->held());
    std::optional<FolderLock> other{std::move(*taken)};
    // Lets go of the lock as soon as the switch says it is waiting, so the test needs no second
    // thread and no timing.
    shell_->on_emit = [&](std::string_view, const nlohmann::ordered_json& text) -> shell::Status {
        if (text == waiting)
            other.reset();
        return {};
    };
    ASSERT_TRUE(switch_to("rus", "zerith"));
    // The wait comes after the start text and before the check of the Russian folder, so the
    // folders are looked at only with the lock held.
    EXPECT_EQ(texts(), (Texts{"Starting language switch from enu to rus...", waiting,
                              "Checking Russian language directory...", "Copying Russian language files...",
                              "Removing existing language directories...", "Removing directory: ENU...",
                              "Removing directory: components...", "Successfully switched to Russian language"}));
    EXPECT_EQ(main_file("ENU/strings.dat"), "russian");
    EXPECT_TRUE(
        log_.has("[app_lib][INFO]", "Waiting for another change of the language files in " + q(main_) + " to finish"));
    shell_->on_emit = nullptr;
    // The old files are deleted after the switch has answered. They must be gone before the folder
    // trees are compared below, or that deletion would show up as a change.
    ASSERT_TRUE(test::only_language_folders_left(main_));

    // Shortens the wait while this object lives, so the cases below run into the limit quickly.
    // The 20 milliseconds are scaled for the machine.
    const test::ShortLanguageLockWait short_wait{test::scaled(std::chrono::milliseconds{20})};
    const std::string held = short_wait.still_held();
    struct Case {
        fs::path folder;
        std::string language;
        std::string game_id;
        std::string error;
    };
    // Each case is one that would move folders. The stored language is "rus" by now, but Classic
    // still holds English, so both Classic picks have work ahead. The second one names
    // "ENG_BACKUP" although no such folder exists: the text belongs to the step the switch was
    // heading for.
    for (const auto& c : std::vector<Case>{
             {main_, "enu", "zerith", "Failed to copy English language files: " + held},
             {classic_, "enu", "zerith_classic", "Failed to rename ENG_BACKUP to ENG: " + held},
             {classic_, "rus", "zerith_classic", "Failed to rename RUS to ENG: " + held},
         }) {
        SCOPED_TRACE(c.game_id + " to " + c.language);
        taken = game::lock_language_folders(c.folder, {});
        ASSERT_TRUE(taken && taken->held());
        other.emplace(std::move(*taken));
        const auto before = test::file_tree(c.folder);
        EXPECT_EQ(switch_to(c.language, c.game_id), std::unexpected(c.error));
        EXPECT_EQ(texts(), (Texts{"Starting language switch from rus to " + c.language + "...", waiting}));
        EXPECT_EQ(test::file_tree(c.folder), before);
        EXPECT_EQ(language(), "rus");
        // The next case takes a lock itself, the last two on the same folder, so this one has to
        // be released first.
        other.reset();
    }
}

// One switch that must fail: `arrange` changes the fresh folders, then the entries in `immutable`
// are marked, so that a chosen step of the switch is refused by the file system.
struct FailedSwitch {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> immutable;  // relative to the game folder; the case is skipped where marks are refused
    std::string stored_language;
    std::string language;
    std::string error;
};

class FailedLanguageSwitch : public LanguageSwitch {
protected:
    // Runs each case on fresh folders of `game` and checks that the failure left the folder tree and the stored
    // language exactly as they were.
    void run_cases(const std::vector<FailedSwitch>& cases, const std::string& game_id, const fs::path& game) {
        // Skipped cases are counted and printed, so a run on a file system without the mark does
        // not look like a full one.
        int skipped = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(game);
            SetUp();
            // The id used to pick a game and the one in the settings differ for the main edition
            // only: "zerith" is stored as "zerithmain", other ids are used as they are.
            test::configure_game({.application_id = game_id == "zerith" ? "zerithmain" : game_id,
                                  .install_dir = game.native(),
                                  .language = c.stored_language});
            if (c.arrange)
                c.arrange();
            // Belongs to a single case: the next one starts by removing the tree, and an entry
            // that is still marked could not be removed.
            Immutable marks;
            bool marked = true;
            // The first refusal settles it, and the remaining marks are not tried.
            for (const auto& relative : c.immutable)
                marked = marked && marks.mark(game / relative);
            if (!marked) {
                ++skipped;
                continue;
            }
            // Taken after the arranging and marking, so the comparison sees only what the switch
            // did. A folder that was moved and put back counts as unchanged, a leftover or a
            // missing file does not.
            const auto before = test::file_tree(game);
            const auto config = config::get_config_cached();

            EXPECT_EQ(switch_to(c.language, game_id), std::unexpected(c.error));

            EXPECT_EQ(test::file_tree(game), before);
            EXPECT_EQ(config::get_config_cached(), config);
        }
        if (skipped > 0)
            std::cout << "[ NOTE ] " << skipped
                      << " case(s) skipped: this file system does not take the immutable mark (chattr +i)\n";
    }
};

TEST_F(FailedLanguageSwitch, ClassicLayoutPutsEveryFolderBack) {
    const fs::path l10n = classic_ / "l10n";
    // The immutable mark makes the kernel refuse to rename or delete an entry with EPERM, even for
    // root.
    const std::string eperm = "Operation not permitted (os error 1)";
    auto with_backup = [&] { write_file(l10n / "ENG_BACKUP" / "text.dat", "english backup"); };
    // The marked folder decides how far the switch gets. With "RUS" marked, "ENG" has already
    // moved to "ENG_BACKUP", or aside when a backup exists, and has to return. On the way back
    // with "ENG_BACKUP" marked, the old "RUS" is set aside and "ENG" has become "RUS", so both
    // must be undone.
    run_cases(
        {
            {"to Russian, RUS cannot move", {}, {"l10n/RUS"}, "enu", "rus", "Failed to rename RUS to ENG: " + eperm},
            {"to Russian with a backup, RUS cannot move",
             with_backup,
             {"l10n/RUS"},
             "enu",
             "rus",
             "Failed to rename RUS to ENG: " + eperm},
            {"to Russian, ENG cannot move",
             {},
             {"l10n/ENG"},
             "enu",
             "rus",
             "Failed to rename ENG to ENG_BACKUP: " + eperm},
            {"to Russian with a backup, ENG cannot go",
             with_backup,
             {"l10n/ENG"},
             "enu",
             "rus",
             "Failed to remove existing ENG directory: " + eperm},
            {"back, ENG_BACKUP cannot move",
             with_backup,
             {"l10n/ENG_BACKUP"},
             "rus",
             "enu",
             "Failed to rename ENG_BACKUP to ENG: " + eperm},
            {"back, ENG cannot move", with_backup, {"l10n/ENG"}, "rus", "enu", "Failed to rename ENG to RUS: " + eperm},
            {"back, RUS cannot go",
             with_backup,
             {"l10n/RUS"},
             "rus",
             "enu",
             "Failed to remove existing RUS directory: " + eperm},
            {"back, a link to nothing stands where ENG goes",
             [&] {
                 // An existence check follows the link and reports nothing there, yet the name is
                 // taken. The rename must refuse with error 17 instead of replacing the link, and
                 // the link itself must still be there afterwards.
                 fs::remove_all(l10n / "ENG");
                 fs::create_symlink("nowhere", l10n / "ENG");
                 with_backup();
             },
             {},
             "rus",
             "enu",
             "Failed to rename ENG_BACKUP to ENG: File exists (os error 17)"},
            {"to Russian without RUS",
             [&] { fs::remove_all(l10n / "RUS"); },
             {},
             "enu",
             "rus",
             "Classic Russian directory not found at: " + q(l10n / "RUS")},
        },
        "zerith_classic", classic_);
}

TEST_F(FailedLanguageSwitch, MainLayoutPutsEveryFileBack) {
    const fs::path l10n = main_ / "L10N";
    const std::string eperm = "Operation not permitted (os error 1)";
    // The Russian files also replace a file of "L10N" and bring a folder whose name a file of "L10N" holds: that
    // clash is met last, when everything else has moved in.
    auto clash_at_the_end = [&] {
        // "other.dat" lies outside the language folders, so it is replaced file by file. The one
        // of the old language must come back when the clash stops the switch.
        write_file(main_ / "!LANG_RUS" / "other.dat", "russian other");
        write_file(main_ / "!LANG_RUS" / "zz_last" / "x.dat", "russian");
        write_file(l10n / "zz_last", "a file of the old language");
    };
    // The cases fail at later and later points: while files move in, at a single file that is
    // replaced, and at "components", by when "ENU" has already been exchanged. The last one fails
    // before anything moves, because its source folder is missing.
    run_cases(
        {
            {"a name clash after the other files moved in",
             clash_at_the_end,
             {},
             "enu",
             "rus",
             "Failed to copy Russian language files: File exists (os error 17)"},
            {"a file to be replaced cannot move",
             [&] { write_file(main_ / "!LANG_RUS" / "other.dat", "russian other"); },
             {"L10N/other.dat"},
             "enu",
             "rus",
             "Failed to copy Russian language files: " + eperm},
            {"the last folder to be replaced cannot move",
             {},
             {"L10N/components"},
             "enu",
             "rus",
             "Failed to remove directory components: " + eperm},
            {"back without the English files",
             [&] { fs::remove_all(main_ / "!LANG_ENU"); },
             {},
             "rus",
             "enu",
             "English language directory not found at: " + q(main_ / "!LANG_ENU")},
        },
        "zerith", main_);
}

// The old folder is kept until the new one stands; one that cannot be deleted afterwards no longer stops the switch.
// A download running in the folder of a game whose launch does not put its language back is told of every change
// before its first step in the folder: the change appends to the download's lock file. One that cannot do so while a
// process holds the file stops there, the folders and the settings as they were, since that download would otherwise
// record its version over the new files. (A file that no process holds stops nothing: see
// unwritable_download_lock_test.cpp.)
TEST_F(FailedLanguageSwitch, AHeldLockFileThatCannotBeMarkedStopsTheSwitchBeforeAnythingMoves) {
    // Outlives each case's `arrange`, so the other process still holds the file while the switch
    // runs.
    std::optional<test::OtherProcessLock> download;
    auto download_runs = [&](const fs::path& game) {
        // `game` is captured by copy because the function is called after `download_runs` has
        // returned. The former holder is let go before a new one starts: its file went with the
        // old folder.
        return [&download, game] {
            download.reset();
            download.emplace(game / ".download.lock");
        };
    };
    // The file carries the immutable mark, so it cannot be opened for appending, not even by its
    // owner. The expected text joins that reason to the path.
    auto refused = [](const fs::path& game) {
        return test::held_lock_file_text(game / ".download.lock", "Operation not permitted (os error 1)");
    };
    // Takes its own copy of the function it wraps. The backup is what gives the way back something
    // to move.
    const auto classic_with_backup = [&, runs = download_runs(classic_)] {
        runs();
        write_file(classic_ / "l10n" / "ENG_BACKUP" / "text.dat", "english backup");
    };
    run_cases({{"to Russian", download_runs(classic_), {".download.lock"}, "enu", "rus", refused(classic_)},
               {"back", classic_with_backup, {".download.lock"}, "rus", "enu", refused(classic_)}},
              "zerith_classic", classic_);
    // The main layout's files under the id "wow": the id decides whether a running download has to
    // be told, and the layout stays the same.
    run_cases({{"to Russian", download_runs(main_), {".download.lock"}, "enu", "rus", refused(main_)}}, "wow", main_);

    // A pick that moves nothing (English for Classic in English) has nothing to tell.
    fs::remove_all(classic_);
    SetUp();
    // "rus" is stored but there is no "ENG_BACKUP", so the folders already hold English and the
    // pick has no rename to make. The held and marked lock file is then no obstacle.
    test::configure_game({.application_id = "zerith_classic", .install_dir = classic_.native(), .language = "rus"});
    download_runs(classic_)();
    Immutable marks;
    if (marks.mark(classic_ / ".download.lock")) {
        EXPECT_EQ(switch_to("enu", "zerith_classic"), (std::expected<void, std::string>{}));
    }
}

TEST_F(LanguageSwitch, AnOldClassicFolderThatCannotBeDeletedStaysAsideAndTheSwitchCompletes) {
    const fs::path l10n = classic_ / "l10n";
    write_file(l10n / "ENG_BACKUP" / "text.dat", "english backup");
    Immutable marks;
    // Only the file is marked, not its folder. "ENG" can still be renamed, but cannot be deleted
    // with this file in it.
    if (!marks.mark(l10n / "ENG" / "text.dat"))
        GTEST_SKIP() << "this file system does not take the immutable mark (chattr +i)";

    ASSERT_TRUE(switch_to("rus", "zerith_classic"));

    EXPECT_EQ(read_file(l10n / "ENG" / "text.dat"), "russian");
    // When a backup already exists it is kept as the English files to return to. The folder in use
    // is set aside under ".ENG.previous" for deletion instead of taking the backup's place.
    EXPECT_EQ(read_file(l10n / "ENG_BACKUP" / "text.dat"), "english backup");
    EXPECT_FALSE(fs::exists(l10n / "RUS"));
    EXPECT_EQ(read_file(l10n / ".ENG.previous" / "text.dat"), "english");
    EXPECT_TRUE(log_.has("[app_lib][WARN]", "Could not delete the old language files at " + q(l10n / ".ENG.previous") +
                                                ": " + "Operation not permitted (os error 1)"));
    EXPECT_EQ(language(), "rus");
}

// A file of the old language that cannot be deleted: the switch completes and says so, and what it leaves behind
// stops no later switch or launch.
TEST_F(LanguageSwitch, AnOldMainFolderThatCannotBeDeletedNeverStopsALaterSwitch) {
    // The marked file is moved by the switches, so a mark cleared by its first path would miss it.
    // This clears the whole game folder when the test ends, whichever way it ends, so that the
    // temporary home can be deleted. `process::run` may fail here without harm to the result.
    struct ClearMarks {
        fs::path root;
        ~ClearMarks() { (void)process::run({.program = "chattr", .args = {"-R", "-i", root.string()}}); }
    } clear_marks{main_};
    Immutable marks;
    if (!marks.mark(main_ / "L10N" / "ENU" / "strings.dat"))
        GTEST_SKIP() << "this file system does not take the immutable mark (chattr +i)";
    const fs::path previous = main_ / ".L10N.previous";
    const std::string eperm = "Operation not permitted (os error 1)";

    ASSERT_TRUE(switch_to("rus", "zerith"));
    EXPECT_EQ(main_file("ENU/strings.dat"), "russian");
    // The old files go in the background: the one that stays is named.
    EXPECT_TRUE(test::eventually([&] {
        return log_.has("[app_lib][WARN]",
                        "Could not delete the old language files at " + q(previous / "ENU") + ": " + eperm);
    }));

    // ".L10N.previous" is still taken by the file that would not go, and this switch needs that
    // name for its own old files. It renames the leftover to ".L10N.previous.1" and goes on.
    ASSERT_TRUE(switch_to("enu", "zerith"));
    EXPECT_EQ(main_file("ENU/strings.dat"), "english");
    EXPECT_TRUE(log_.has("[app_lib][WARN]", "Could not delete the old language files at " + q(previous) + ": " + eperm +
                                                "; moved to " + q(main_ / ".L10N.previous.1")));
    EXPECT_EQ(read_file(main_ / ".L10N.previous.1" / "ENU" / "strings.dat"), "english");

    // The launch's swap and a later switch are not stopped either.
    EXPECT_TRUE(game_launchers::swap_language_for_launch(main_.native(), "enu"));
    ASSERT_TRUE(switch_to("rus", "zerith"));
    EXPECT_EQ(main_file("ENU/strings.dat"), "russian");

    // Once the file may go, the next switch clears what was set aside.
    (void)process::run({.program = "chattr", .args = {"-R", "-i", main_.string()}});
    ASSERT_TRUE(switch_to("enu", "zerith"));
    EXPECT_EQ(main_file("ENU/strings.dat"), "english");
    EXPECT_TRUE(test::only_language_folders_left(main_));
}

TEST(CopyDirAll, CopiesOverTheTargetAndKeepsItsOwnEntries) {
    test::TempDir dir;
    const auto source = dir.path() / "source";
    const auto target = dir.path() / "a" / "b" / "target";
    write_file(source / "one.txt", "new one");
    write_file(source / "deep" / "er" / "two.txt", "two");
    ::chmod((source / "one.txt").c_str(), 0740);
    fs::create_directories(source / "empty");
    // The first copy has to create the missing parents "a" and "b". The second then meets a target
    // that has a changed file and one of its own.
    ASSERT_TRUE(copy_dir_all(source, target));
    write_file(target / "one.txt", "old one");
    write_file(target / "mine.txt", "mine");
    ASSERT_TRUE(copy_dir_all(source, target));
    EXPECT_EQ(read_file(target / "one.txt"), "new one");
    // The mode comes from the source, although "one.txt" was just written anew in the target.
    EXPECT_EQ(fs::status(target / "one.txt").permissions(), static_cast<fs::perms>(0740));
    EXPECT_EQ(read_file(target / "deep" / "er" / "two.txt"), "two");
    // An empty folder holds no file that would bring it along, so it has to be created for its own
    // sake.
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    EXPECT_EQ(read_file(target / "mine.txt"), "mine");

    // A missing source is reported as an error and not taken for an empty folder.
    EXPECT_EQ(copy_dir_all(dir.path() / "missing", dir.path() / "t2"),
              std::unexpected(std::string{"No such file or directory (os error 2)"}));
}

// A file under a target name is replaced by a new one, never emptied and written into: a hard link there (which the
// folder's owner may put in the staging folder while a swap runs) would carry the copy and its mode to a file
// elsewhere. A target that is the source itself still comes out whole.
TEST(CopyDirAll, AFileStandingUnderATargetNameIsReplacedNotWrittenThrough) {
    test::TempDir dir;
    const auto source = dir.path() / "source";
    const auto target = dir.path() / "target";
    const auto elsewhere = write_file(dir.path() / "elsewhere.txt", "not ours");
    ::chmod(elsewhere.c_str(), 0600);
    write_file(source / "one.txt", "new one");
    write_file(source / "two.txt", "two");
    ::chmod((source / "one.txt").c_str(), 0754);
    fs::create_directories(target);
    // Both names now lead to one file. Opening the target for writing would change
    // "elsewhere.txt", whatever the path used.
    fs::create_hard_link(elsewhere, target / "one.txt");
    // Here the target is the source under a second name. Emptying it before the copy would empty
    // the source too, and nothing would be left to read.
    fs::create_hard_link(source / "two.txt", target / "two.txt");

    ASSERT_TRUE(copy_dir_all(source, target));
    EXPECT_EQ(read_file(target / "one.txt"), "new one");
    EXPECT_EQ(fs::status(target / "one.txt").permissions(), static_cast<fs::perms>(0754));
    EXPECT_EQ(read_file(elsewhere), "not ours");
    EXPECT_EQ(fs::status(elsewhere).permissions(), static_cast<fs::perms>(0600));
    // The count was 2 after linking. Back at 1, it shows that the target's name was taken off the
    // shared file and given to a new one.
    EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
    EXPECT_EQ(read_file(target / "two.txt"), "two");
    EXPECT_EQ(read_file(source / "two.txt"), "two");
}

}  // namespace
}  // namespace qm::game_launcher
