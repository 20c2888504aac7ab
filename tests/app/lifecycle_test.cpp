/*
 * Drives the launcher's lifecycle handlers against a fake shell and compares what they leave
 * behind: window operations, exit codes, captured log lines and the event journal. Tests either
 * click the tray that the setup hook installed or hand a run event to the handler, then read the
 * shell's records. The configuration store and the captured lines are shared state, so the fixture
 * puts the configuration back after a test, and tests that save settings empty the captured lines
 * before the event under test. Journal writes can finish after the call that starts them, so tests
 * poll for them where order matters.
 */
#include "app/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "app-context/app_context.hpp"
#include "config/config.hpp"
#include "logger/logger_fixture.hpp"
#include "support/eventually.hpp"
#include "support/timing.hpp"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each timestamp becomes "TS", so a whole journal can be compared as one fixed text. A file that
// does not exist yet reads as empty, which lets callers poll before the first write.
std::string journal_without_time(const std::filesystem::path& file) {
    static const std::regex stamp{R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"};
    return std::filesystem::exists(file) ? std::regex_replace(read_file(file), stamp, "TS") : std::string{};
}

class Lifecycle : public LoggerFixture {
protected:
    void SetUp() override {
        LoggerFixture::SetUp();
        // Read after the base fixture is up and before the lines are cleared, so anything this
        // read logs is not counted against a test.
        saved_ = config::get_config_cached();
        std::lock_guard lock{lines_mutex};
        lines.clear();  // the configuration store's own lines
    }
    void TearDown() override {
        // Undoes set_minimize_to_tray, so the next test in this process does not inherit the
        // setting; done while the base fixture is still in place.
        config::save_config(saved_);
        LoggerFixture::TearDown();
    }
    void set_minimize_to_tray(bool on) {
        // Works on a copy of the cached configuration, so the other settings are saved back
        // unchanged.
        auto c = config::get_config_cached();
        c.minimize_to_tray = on;
        config::save_config(c);
    }
    std::string journal() { return journal_without_time(logs() / "event_log.jsonl"); }
    // Waits until the journal holds `count` lines.
    std::string wait_for_journal(std::size_t count) {
        // Declared outside the lambda so that the last text read serves both the failure message
        // and the return value.
        std::string j;
        EXPECT_TRUE(eventually([&] {
            j = journal();
            // Counts newlines, so a line still being written does not count until its end is
            // there. More lines than asked for also pass; on a timeout the test is marked failed
            // but goes on with whatever was read.
            return static_cast<std::size_t>(std::count(j.begin(), j.end(), '\n')) >= count;
        })) << j;
        return j;
    }

    TempHome home;  // the configuration store may write its file
    config::Config saved_;
};

TEST_F(Lifecycle, SetupHookBuildsTheTrayAndItsMenuDrivesTheMainWindow) {
    ASSERT_TRUE(app::setup_hook(shell).has_value());
    const auto tray = shell->tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id, "tray");
    EXPECT_EQ(tray->icon_rgba, shell->context().default_window_icon);
    // Four bytes per pixel: a 32 by 32 icon, for example, must hold 4096 bytes.
    EXPECT_EQ(tray->icon_width * tray->icon_height * 4, static_cast<int>(tray->icon_rgba.size()));
    std::vector<std::pair<std::string, std::string>> menu;
    for (const auto& item : tray->menu) {
        menu.emplace_back(item.id, item.text);
        EXPECT_TRUE(item.enabled);
    }
    // The order matters, and the entry with empty id and text sits between the window items and
    // "quit".
    EXPECT_THAT(menu, ElementsAre(std::pair{"show", "Show"}, std::pair{"hide", "Hide"}, std::pair{"", ""},
                                  std::pair{"quit", "Quit"}));

    shell->set_minimized("main", true);
    shell->click_tray_menu("show");
    shell->click_tray_menu("hide");
    shell->click_tray_menu("other");
    shell->click_tray(shell::TrayClick::Other);
    shell->click_tray(shell::TrayClick::LeftUp);
    // Seven operations from five clicks: "show" gives three, "hide" one, the unknown item and the
    // other kind of click none, and the left click the same three as "show".
    EXPECT_THAT(shell->window_ops(), ElementsAre("show:main", "unminimize:main", "focus:main", "hide:main", "show:main",
                                                 "unminimize:main", "focus:main"));
    // Checked before "quit" is clicked, so the single 0 below can come only from that item.
    EXPECT_THAT(shell->exit_codes(), IsEmpty());
    shell->click_tray_menu("quit");
    EXPECT_THAT(shell->exit_codes(), ElementsAre(0));
}

TEST_F(Lifecycle, TrayItemsDoNothingWithoutAMainWindow) {
    ASSERT_TRUE(app::setup_hook(shell).has_value());
    // Removed after the hook has run, so the tray and its menu exist and their handlers meet the
    // missing window at click time.
    shell->remove_window("main");
    shell->click_tray_menu("show");
    shell->click_tray_menu("hide");
    shell->click_tray(shell::TrayClick::LeftUp);
    EXPECT_THAT(shell->window_ops(), IsEmpty());
    EXPECT_THAT(messages(log::Level::Trace), IsEmpty());
}

TEST_F(Lifecycle, SetupHookFailsWithoutAWindowIcon) {
    // Must come before the hook, which takes the tray's icon from this context. The failure must
    // also leave no tray behind.
    shell->mutable_context().default_window_icon.clear();
    auto r = app::setup_hook(shell);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Default window icon is not available");
    EXPECT_FALSE(shell->tray().has_value());
}

TEST_F(Lifecycle, JournalHoldsStartReadyAndStop) {
    app::start_app_start_entry_task("0.17.0");
    // Without this wait and the one after the ready event, a later record could reach the file
    // before an earlier one and the exact comparison below would fail.
    wait_for_journal(1);
    shell::RunEvent ready{shell::RunEvent::Kind::Ready, ""};
    app::on_run_event(shell, ready);
    wait_for_journal(2);
    shell::RunEvent exit{shell::RunEvent::Kind::Exit, ""};
    app::on_run_event(shell, exit);
    // "app_stop" is in the file when the handler returns.
    EXPECT_EQ(journal(), "{\"event\":\"app_start\",\"payload\":{\"os\":\"" + app::platform_text() +
                             "\",\"version\":\"0.17.0\"},\"ts\":\"TS\"}\n"
                             "{\"event\":\"app_ready\",\"payload\":{},\"ts\":\"TS\"}\n"
                             "{\"event\":\"app_stop\",\"payload\":{},\"ts\":\"TS\"}\n");
    EXPECT_THAT(messages(), ElementsAre("[Lifecycle][Op:Ready] Application is ready",
                                        "[Lifecycle][Op:Exit] Application is exiting"));
}

TEST_F(Lifecycle, ExitWaitsOnlyBoundedForTheStopRecord) {
    // A stop record that takes long (a journal on a hung file system): the journal is a folder, and the line about
    // its failed open is held on the writer's thread until the test lets it go.
    std::filesystem::create_directory(logs() / "event_log.jsonl");
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    // Runs on the thread that logs the line. Lines other than the failed open return at once, so
    // the exit handler's own logging is not held up.
    log::set_capture([&](log::Level, std::string_view, std::string_view line) {
        if (line.find("Failed to open event log for append") == std::string_view::npos)
            return;
        std::unique_lock lock{mutex};
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test can take it below while the writer stays blocked
        // here.
        changed.wait(lock, [&] { return released; });
    });
    shell::RunEvent exit{shell::RunEvent::Kind::Exit, ""};
    const auto start = std::chrono::steady_clock::now();
    app::handle_run_event(shell, exit, app::LifecycleTiming{.AppStopWait = scaled(std::chrono::milliseconds{100})});
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the handler really waited for the record, the upper one that it
    // gave up although the writer was still blocked.
    EXPECT_GE(waited, scaled(std::chrono::milliseconds{100}));
    EXPECT_LT(waited, scaled(std::chrono::seconds{5}));
    {
        // The writer was still held when the exit went on; it is let go now.
        std::unique_lock lock{mutex};
        // Returns at once if the writer is already held, otherwise gives it time to arrive. The
        // release follows even when this check fails, so a writer that comes later passes straight
        // through.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds{SafetyLimit}, [&] { return held; }));
        released = true;
        changed.notify_all();
    }
    // The capture refers to this test's local variables, so it is taken off before they go out of
    // scope.
    log::set_capture(nullptr);
}

TEST_F(Lifecycle, CloseRequestHidesTheMainWindowOnlyWithMinimizeToTray) {
    struct Case {
        bool minimize_to_tray;
        std::string label;
        bool prevented;
        std::vector<std::string> ops;
        std::string line;
    };
    // The third case has the setting on and still closes: hiding applies to the "main" label, not
    // to other windows.
    const std::vector<Case> cases = {
        {true, "main", true, {"hide:main"}, "[Window][Op:CloseRequested] Close requested for main, hiding to tray"},
        {false, "main", false, {}, "[Window][Op:CloseRequested] Close requested for main, allowing close"},
        {true, "community", false, {}, "[Window][Op:CloseRequested] Close requested for community, allowing close"},
    };
    for (const auto& c : cases) {
        // A fresh shell for each case, so its operations are not mixed with those of the case
        // before.
        auto fake = std::make_shared<FakeShell>(logs());
        set_minimize_to_tray(c.minimize_to_tray);
        {
            // Cleared after the setting is saved, since saving may log lines of its own.
            std::lock_guard lock{lines_mutex};
            lines.clear();
        }
        shell::RunEvent close{shell::RunEvent::Kind::CloseRequested, c.label};
        app::on_run_event(fake, close);
        // The handler answers through the event itself, which is why the event is a named, mutable
        // variable.
        EXPECT_EQ(close.prevent_close, c.prevented) << c.label;
        EXPECT_EQ(fake->window_ops(), c.ops) << c.label;
        EXPECT_THAT(messages(log::Level::Debug), ElementsAre(c.line));
    }
    shell::RunEvent destroyed{shell::RunEvent::Kind::Destroyed, "community"};
    {
        std::lock_guard lock{lines_mutex};
        lines.clear();
    }
    app::on_run_event(shell, destroyed);
    EXPECT_THAT(messages(log::Level::Debug), ElementsAre("[Window][Op:Destroyed] Window community was destroyed"));
}

// Where the desktop can show no tray icon, a window hidden to the tray could not be brought back:
// the close goes ahead as with minimise-to-tray off, and the log says why, once. The desktop is
// asked at each close request, since a tray can come and go.
TEST_F(Lifecycle, CloseRequestClosesTheMainWindowWhileNoTrayCanShowTheIcon) {
    set_minimize_to_tray(true);
    {
        std::lock_guard lock{lines_mutex};
        lines.clear();
    }
    const std::string why =
        "[Window][Op:CloseRequested] No tray can show the launcher's icon (no StatusNotifier host on the session bus, "
        "no system tray on the screen): the main window closes, as with minimize to tray off";
    const std::string allowing = "[Window][Op:CloseRequested] Close requested for main, allowing close";
    shell->set_tray_icon_shown(false);
    // Two requests show that the reason is logged once while the close line comes each time: three
    // lines in all.
    for (int i = 0; i < 2; ++i) {
        shell::RunEvent close{shell::RunEvent::Kind::CloseRequested, "main"};
        app::on_run_event(shell, close);
        EXPECT_FALSE(close.prevent_close);
    }
    EXPECT_THAT(shell->window_ops(), IsEmpty());
    EXPECT_THAT(messages(log::Level::Debug), ElementsAre(why, allowing, allowing));

    // The tray is back: the setting applies again.
    shell->set_tray_icon_shown(true);
    shell::RunEvent close{shell::RunEvent::Kind::CloseRequested, "main"};
    app::on_run_event(shell, close);
    EXPECT_TRUE(close.prevent_close);
    // The list covers the whole test, so the single entry also confirms that the two earlier
    // requests hid nothing.
    EXPECT_THAT(shell->window_ops(), ElementsAre("hide:main"));
}

// The tray icon is the way back to a hidden main window: when the tray goes, the window comes back.
// A window on screen, or none at all, is left as it is.
TEST_F(Lifecycle, TrayLostShowsTheMainWindowOnlyWhileItIsHidden) {
    struct Case {
        std::string what;
        std::function<void(FakeShell&)> before;
        // The full list expected from the shell, including what `before` causes: in the "hidden"
        // case "hide:main" is the preparation and the other three are the handler's answer.
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {"hidden",
         [](FakeShell& s) { (void)s.hide_window("main"); },
         {"hide:main", "show:main", "unminimize:main", "focus:main"}},
        {"shown", [](FakeShell&) {}, {}},
        {"gone", [](FakeShell& s) { s.remove_window("main"); }, {}},
    };
    const std::string showing =
        "[Window][Op:TrayLost] The tray that could bring the main window back has gone: showing the window";
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeShell>(logs());
        c.before(*fake);
        {
            // Cleared after `before` has run, so only lines logged for the event remain.
            std::lock_guard lock{lines_mutex};
            lines.clear();
        }
        shell::RunEvent lost{shell::RunEvent::Kind::TrayLost, ""};
        app::on_run_event(fake, lost);
        EXPECT_EQ(fake->window_ops(), c.ops) << c.what;
        // No operations means no log line either. This holds because `before` records an operation
        // only in the case where the window must come back.
        EXPECT_EQ(messages(), c.ops.empty() ? std::vector<std::string>{} : std::vector<std::string>{showing}) << c.what;
    }
}

}  // namespace
}  // namespace qm::test
