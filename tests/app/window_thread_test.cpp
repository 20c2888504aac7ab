// The window's thread runs the synchronous commands and every shell callback, and while it waits the window neither
// draws nor answers. Another launcher holds the settings file's lock while it makes or rebuilds the file: none of
// them waits for it, however long the runtime's tasks would.
#include <gtest/gtest.h>

#include <functional>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "config/config.hpp"
#include "config/config_file.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/settings_held_elsewhere.hpp"
#include "support/temp_home.hpp"

namespace qm::app {
namespace {

TEST(WindowThread, NothingItRunsWaitsForAnotherLaunchersLockOfTheSettings) {
    test::TempHome home;
    auto shell = std::make_shared<test::FakeShell>(home.log_dir());
    const test::WindowGlobals globals{shell, home.log_dir()};

    std::vector<std::pair<std::string, std::function<void()>>> window_work;
    for (const auto& name : command_table().names())
        if (command_table().find(name)->road == Road::Sync)
            window_work.emplace_back(name, [&shell, name] { (void)test::invoke(shell, name); });
    using Kind = shell::RunEvent::Kind;
    for (const Kind kind : {Kind::Ready, Kind::CloseRequested, Kind::Destroyed, Kind::TrayLost, Kind::Exit})
        window_work.emplace_back("run event " + std::to_string(static_cast<int>(kind)), [&shell, kind] {
            shell::RunEvent event{.kind = kind, .label = "main"};
            on_run_event(shell, event);
        });
    for (const char* item : {"show", "hide", "quit"})
        window_work.emplace_back(std::string{"tray item "} + item, [&shell, item] { on_tray_menu(shell, item); });
    window_work.emplace_back("tray click", [&shell] { on_tray_click(shell, shell::TrayClick::LeftUp); });

    const auto settings = home.config_home() / "QuillMar Launcher/config.toml";
    ASSERT_EQ(config::config_file_path(), settings);
    for (const auto& [name, run] : window_work) {
        SCOPED_TRACE(name);
        // Nothing cached, and a file this launcher cannot read.
        config::reset_config_cache_for_tests();
        test::write_file(settings, "language = \"\"\n");
        EXPECT_TRUE(test::ends_while_settings_held_elsewhere(settings, run))
            << "the window's thread waited for another launcher";
    }
}

}  // namespace
}  // namespace qm::app
