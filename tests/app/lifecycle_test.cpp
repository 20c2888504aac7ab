#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string journal_without_time(const std::filesystem::path& file) {
    static const std::regex stamp{R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"};
    return std::filesystem::exists(file) ? std::regex_replace(read_file(file), stamp, "TS") : std::string{};
}

class Lifecycle : public LoggerFixture {
protected:
    void SetUp() override {
        LoggerFixture::SetUp();
        saved_ = config::get_config_cached();
        std::lock_guard lock{lines_mutex};
        lines.clear();  // the configuration store's own lines
    }
    void TearDown() override {
        config::save_config(saved_);
        LoggerFixture::TearDown();
    }
    void set_minimize_to_tray(bool on) {
        auto c = config::get_config_cached();
        c.minimize_to_tray = on;
        config::save_config(c);
    }
    std::string journal() { return journal_without_time(logs() / "event_log.jsonl"); }
    // Waits until the journal holds `count` lines.
    std::string wait_for_journal(std::size_t count) {
        std::string j;
        EXPECT_TRUE(eventually([&] {
            j = journal();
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
    EXPECT_EQ(tray->icon_width * tray->icon_height * 4, static_cast<int>(tray->icon_rgba.size()));
    std::vector<std::pair<std::string, std::string>> menu;
    for (const auto& item : tray->menu) {
        menu.emplace_back(item.id, item.text);
        EXPECT_TRUE(item.enabled);
    }
    EXPECT_THAT(menu, ElementsAre(std::pair{"show", "Show"}, std::pair{"hide", "Hide"}, std::pair{"", ""},
                                  std::pair{"quit", "Quit"}));

    shell->set_minimized("main", true);
    shell->click_tray_menu("show");
    shell->click_tray_menu("hide");
    shell->click_tray_menu("other");
    shell->click_tray(shell::TrayClick::Other);
    shell->click_tray(shell::TrayClick::LeftUp);
    EXPECT_THAT(shell->window_ops(), ElementsAre("show:main", "unminimize:main", "focus:main", "hide:main", "show:main",
                                                 "unminimize:main", "focus:main"));
    EXPECT_THAT(shell->exit_codes(), IsEmpty());
    shell->click_tray_menu("quit");
    EXPECT_THAT(shell->exit_codes(), ElementsAre(0));
}

TEST_F(Lifecycle, TrayItemsDoNothingWithoutAMainWindow) {
    ASSERT_TRUE(app::setup_hook(shell).has_value());
    shell->remove_window("main");
    shell->click_tray_menu("show");
    shell->click_tray_menu("hide");
    shell->click_tray(shell::TrayClick::LeftUp);
    EXPECT_THAT(shell->window_ops(), IsEmpty());
    EXPECT_THAT(messages(log::Level::Trace), IsEmpty());
}

TEST_F(Lifecycle, SetupHookFailsWithoutAWindowIcon) {
    shell->mutable_context().default_window_icon.clear();
    auto r = app::setup_hook(shell);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Default window icon is not available");
    EXPECT_FALSE(shell->tray().has_value());
}

TEST_F(Lifecycle, JournalHoldsStartReadyAndStop) {
    app::start_app_start_entry_task("0.17.0");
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
    // The journal file is a FIFO that nobody reads: opening it for writing blocks.
    const auto fifo = logs() / "event_log.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    shell::RunEvent exit{shell::RunEvent::Kind::Exit, ""};
    const auto start = std::chrono::steady_clock::now();
    app::handle_run_event(shell, exit, app::LifecycleTiming{.AppStopWait = std::chrono::milliseconds{100}});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds{100});
    EXPECT_LT(waited, scaled(std::chrono::seconds{5}));
    // Let the blocked writer go.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char buf[256];
    EXPECT_TRUE(eventually([&] { return ::read(fd, buf, sizeof buf) > 0; }));
    ::close(fd);
}

TEST_F(Lifecycle, CloseRequestHidesTheMainWindowOnlyWithMinimizeToTray) {
    struct Case {
        bool minimize_to_tray;
        std::string label;
        bool prevented;
        std::vector<std::string> ops;
        std::string line;
    };
    const std::vector<Case> cases = {
        {true, "main", true, {"hide:main"}, "[Window][Op:CloseRequested] Close requested for main, hiding to tray"},
        {false, "main", false, {}, "[Window][Op:CloseRequested] Close requested for main, allowing close"},
        {true, "community", false, {}, "[Window][Op:CloseRequested] Close requested for community, allowing close"},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeShell>(logs());
        set_minimize_to_tray(c.minimize_to_tray);
        {
            std::lock_guard lock{lines_mutex};
            lines.clear();
        }
        shell::RunEvent close{shell::RunEvent::Kind::CloseRequested, c.label};
        app::on_run_event(fake, close);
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

}  // namespace
}  // namespace qm::test
