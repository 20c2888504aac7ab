// Two launchers of one player on one settings file: this test program is one (its cache warm, as a running
// launcher's is), launcher-invoke sessions (--lines: one process that stays and keeps its cache) are the others.
// Neither undoes what the other saved, and what each reads follows the file.
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "config/config_file.hpp"
#include "config_fixture.hpp"
#include "support/invoke.hpp"
#include "support/language_lock_wait.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using app::Json;
using config::Config;

class AcrossLaunchersTest : public ConfigTest {
protected:
    Config file_record() {
        auto c = config::load_config_file(file());
        EXPECT_TRUE(c) << c.error();
        if (!c)
            return {};
        config::normalize_install_dirs(*c);
        return *c;
    }
    // A command of this launcher, answered.
    Json call(const std::string& name, const Json& args = Json::object()) {
        auto r = invoke(shell_, name, args);
        EXPECT_TRUE(r && r->has_value()) << name << ": " << (r ? r->error().dump() : "not registered");
        return r && r->has_value() ? **r : Json{};
    }
};

TEST_F(AcrossLaunchersTest, TwoLaunchersKeepEachOthersChangesAndReadThemBack) {
    LauncherInvokeSession a;
    LauncherInvokeSession b;
    // Both have read their settings, as two open windows have.
    ASSERT_TRUE(a.call("get_config_cached_command"));
    ASSERT_TRUE(b.call("get_config_cached_command"));

    struct Step {
        LauncherInvokeSession* launcher;
        std::string command;
        Json args;
        std::function<void(Config&)> change;
    };
    const std::vector<Step> steps = {
        {&a,
         "set_launch_prefix_command",
         {{"prefix", "gamemoderun"}, {"gameId", "wow"}},
         [](Config& c) { c.launch_prefixes["wow"] = "gamemoderun"; }},
        {&b,
         "set_launch_args_command",
         {{"args", "-console"}, {"gameId", "wow"}},
         [](Config& c) { c.launch_args["wow"] = "-console"; }},
        {&a,
         "set_server_type_command",
         {{"serverType", "pts"}, {"gameId", "zerith_classic"}},
         [](Config& c) { c.server_types["zerith_classic"] = "pts"; }},
        {&b,
         "save_install_dir_command",
         {{"dir", "/games/wow"}, {"gameId", "wow"}},
         [](Config& c) { c.install_dirs["wow"] = "/games/wow"; }},
        {&a,
         "set_launch_as_admin_command",
         {{"enabled", true}, {"gameId", "zerith"}},
         [](Config& c) { c.launch_as_admin["zerithmain"] = true; }},
        {&b, "set_minimize_to_tray_command", {{"enabled", false}}, [](Config& c) { c.minimize_to_tray = false; }},
        {&a, "set_language_command", {{"language", "deu"}, {"gameId", "wow"}}, [](Config& c) { c.language = "deu"; }},
        {&b,
         "set_launch_prefix_command",
         {{"prefix", ""}, {"gameId", "wow"}},
         [](Config& c) { c.launch_prefixes.erase("wow"); }},
    };
    Config expected = defaults();
    for (const auto& step : steps) {
        SCOPED_TRACE((step.launcher == &a ? "A " : "B ") + step.command + " " + step.args.dump());
        EXPECT_EQ(step.launcher->call(step.command, step.args), app::CommandResult{Json(nullptr)});
        step.change(expected);
        EXPECT_EQ(file_record(), expected);
        for (auto* launcher : {&a, &b})
            EXPECT_EQ(launcher->call("get_config_cached_command"), app::CommandResult{config::to_json(expected)});
    }
    EXPECT_EQ(b.call("get_launch_as_admin_command", {{"gameId", "zerith"}}), app::CommandResult{Json(true)});
    EXPECT_EQ(a.call("get_minimize_to_tray_command"), app::CommandResult{Json(false)});
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
}

TEST_F(AcrossLaunchersTest, WhatThisLauncherReadsFollowsAnotherLaunchersSave) {
    ASSERT_TRUE(config::minimize_to_tray_enabled_blocking());
    ASSERT_EQ(config::get_config_cached(), defaults());
    LauncherInvokeSession other;

    ASSERT_TRUE(other.call("set_minimize_to_tray_command", {{"enabled", false}}));
    EXPECT_FALSE(config::minimize_to_tray_enabled_blocking()) << "the close request reads the file as it is now";

    ASSERT_TRUE(other.call("set_launch_prefix_command", {{"prefix", "env X=1"}, {"gameId", "zerith"}}));
    EXPECT_EQ(call("get_launch_prefix_command", {{"gameId", "zerith"}}), "env X=1");
    EXPECT_EQ(config::get_config_cached().launch_prefix_for_application("zerithmain"), "env X=1");

    // A change of this launcher made afterwards keeps the other's.
    EXPECT_EQ(call("set_launch_args_command", {{"args", "-x"}, {"gameId", "zerith"}}), nullptr);
    Config expected = defaults();
    expected.minimize_to_tray = false;
    expected.launch_prefixes["zerithmain"] = "env X=1";
    expected.launch_args["zerithmain"] = "-x";
    EXPECT_EQ(file_record(), expected);
    EXPECT_EQ(other.call("get_config_cached_command"), app::CommandResult{config::to_json(expected)});
}

// A whole record copied from the cache and saved carries only what its holder changed: what another launcher saved
// after the copy was taken stays.
TEST_F(AcrossLaunchersTest, AWholeRecordSavedKeepsWhatAnotherLauncherSavedMeanwhile) {
    (void)config::get_config_cached();
    LauncherInvokeSession other;
    {
        std::lock_guard update{config::config_update_lock()};
        Config mine = config::get_config_cached();
        ASSERT_TRUE(other.call("set_launch_prefix_command", {{"prefix", "gamemoderun"}, {"gameId", "wow"}}));
        ASSERT_TRUE(other.call("set_launch_args_command", {{"args", "-y"}, {"gameId", "zerith"}}));
        mine.launch_args["wow"] = "-x";
        mine.language = "rus";
        ASSERT_TRUE(config::save_config(mine));
    }
    Config expected = defaults();
    expected.launch_prefixes["wow"] = "gamemoderun";
    expected.launch_args["zerithmain"] = "-y";
    expected.launch_args["wow"] = "-x";
    expected.language = "rus";
    EXPECT_EQ(file_record(), expected);
    EXPECT_EQ(config::get_config_cached(), expected);
}

// The setters of two launchers sent at the same moment, round after round: every round leaves both values.
TEST_F(AcrossLaunchersTest, SettersOfTwoLaunchersAtOnceNeverLoseAValue) {
    (void)config::get_config_cached();
    LauncherInvokeSession a;
    LauncherInvokeSession b;
    constexpr int Rounds = 40;
    for (int i = 0; i < Rounds; ++i) {
        const std::string prefix = "prefix" + std::to_string(i);
        const std::string args = "-arg" + std::to_string(i);
        auto from_a = std::async(std::launch::async, [&] {
            return a.call("set_launch_prefix_command", {{"prefix", prefix}, {"gameId", "wow"}});
        });
        auto from_b = std::async(std::launch::async, [&] {
            return b.call("set_launch_args_command", {{"args", args}, {"gameId", "wow"}});
        });
        // And this launcher at the same time, on another game.
        EXPECT_EQ(call("set_launch_as_admin_command", {{"enabled", i % 2 == 0}, {"gameId", "zerith"}}), nullptr);
        ASSERT_TRUE(from_a.get());
        ASSERT_TRUE(from_b.get());
        const Config on_file = file_record();
        ASSERT_EQ(on_file.launch_prefix_for_application("wow"), prefix) << "round " << i;
        ASSERT_EQ(on_file.launch_args_for_application("wow"), args) << "round " << i;
        ASSERT_EQ(on_file.launch_as_admin.contains("zerithmain"), i % 2 == 0) << "round " << i;
        ASSERT_EQ(config::get_config_cached(), on_file) << "round " << i;
    }
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
}

// While another launcher saves again and again, this one reads all along: it meets one whole file or the next, never
// a broken one that it would move aside and replace by the defaults.
TEST_F(AcrossLaunchersTest, AReaderNeverMeetsAFileHalfWritten) {
    (void)config::get_config_cached();
    LauncherInvokeSession other;
    constexpr int Saves = 100;
    std::atomic<bool> done{false};
    auto saves = std::async(std::launch::async, [&] {
        for (int i = 0; i < Saves; ++i)
            if (!other.call("set_launch_args_command", {{"args", "-arg" + std::to_string(i)}, {"gameId", "wow"}}))
                break;
        done = true;
    });
    std::set<std::string> seen;
    bool rebuilt = false;
    while (!done) {
        seen.insert(config::get_config_cached().launch_args_for_application("wow"));
        (void)config::minimize_to_tray_enabled_blocking();
        rebuilt = rebuilt || logged("Config file is invalid") || logged("Config file schema validation failed");
        clear_lines();  // thousands of reads
    }
    saves.get();
    EXPECT_EQ(config::get_config_cached().launch_args_for_application("wow"), "-arg" + std::to_string(Saves - 1));
    for (const auto& value : seen)
        EXPECT_TRUE(value.empty() || value.starts_with("-arg")) << value;
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(rebuilt);
}

// Another launcher holds the lock of the file (as while it makes or rebuilds the file, or saves): a change here waits
// for it and is refused when it is kept past the wait, leaving everything as it was; the close request never waits,
// and a broken file is rebuilt only once the lock is free.
TEST_F(AcrossLaunchersTest, WhileAnotherHoldsTheLock) {
    const Config before = config::get_config_cached();
    const std::string text_before = read_file(file());
    auto taken = FolderLock::take(dir(), std::string{config::ConfigLockName});
    ASSERT_TRUE(taken && taken->held());
    std::optional<FolderLock> held{std::move(*taken)};
    const FolderLockTiming saved_timing = config::config_lock_timing();

    const auto wait_limit = scaled(std::chrono::milliseconds{200});
    config::set_config_lock_timing({.wait_limit = wait_limit, .retry = scaled(std::chrono::milliseconds{1})});
    auto refused = invoke(shell_, "set_launch_args_command", {{"args", "-x"}, {"gameId", "wow"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, app::reject("Settings not saved: " + still_held_text(wait_limit)));
    EXPECT_EQ(read_file(file()), text_before);
    EXPECT_EQ(config::get_config_cached(), before);

    // However long a change would wait, the close request answers from the cache while the file is broken.
    config::set_config_lock_timing({.wait_limit = std::chrono::hours{1}});
    write_file(file(), "language = \"\"\n");
    auto close_request = std::async(std::launch::async, [] { return config::minimize_to_tray_enabled_blocking(); });
    ASSERT_EQ(close_request.wait_for(SafetyLimit), std::future_status::ready);
    EXPECT_TRUE(close_request.get());
    EXPECT_TRUE(backups().empty()) << "rebuilt under another launcher's lock";

    held.reset();
    config::set_config_lock_timing(saved_timing);
    EXPECT_EQ(config::get_config_cached(), defaults());
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_EQ(read_file(file()), DefaultFileText);
}

// Where the lock file cannot be made, a setting is saved as by a launcher alone, with a warning.
TEST_F(AcrossLaunchersTest, WithoutAPlaceForTheLockASettingIsStillSaved) {
    const std::string warning = "Working on the settings file \"" + file().string() + "\" without its lock: ";
    // A folder under the lock file's name.
    (void)config::get_config_cached();
    fs::create_directories(dir() / config::ConfigLockName);
    EXPECT_EQ(call("set_launch_args_command", {{"args", "-x"}, {"gameId", "wow"}}), nullptr);
    EXPECT_EQ(file_record().launch_args_for_application("wow"), "-x");
    EXPECT_TRUE(logged(warning)) << ::testing::PrintToString(messages());
    fs::remove(dir() / config::ConfigLockName);

    // A settings folder the player may not write, whose "config.toml" links to a file kept elsewhere. Root may write
    // any folder, so another user's launcher-invoke saves.
    if (::geteuid() == 0 && !process::find_in_path("setpriv"))
        GTEST_SKIP() << "running as root without setpriv";
    TempDir elsewhere;
    const fs::path target = write_file(elsewhere.path() / "settings.toml", "language = \"rus\"\n");
    fs::remove(file());
    fs::create_symlink(target, file());
    for (const auto& d : {home_.home(), home_.data_home(), home_.home() / ".local", home_.config_home()})
        fs::permissions(d, fs::perms::all);
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(elsewhere.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    process::SpawnOptions o{.program = QM_LAUNCHER_INVOKE_PATH,
                            .args = {"set_launch_prefix_command", R"({"prefix":"gamemoderun","gameId":"wow"})"},
                            .out = process::Stdio::Pipe,
                            .err = process::Stdio::Pipe};
    if (::geteuid() == 0) {
        o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", o.program});
        o.program = "setpriv";
    }
    auto r = process::run(o, SafetyLimit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "null\n") << r->err;
    EXPECT_NE(r->err.find(warning + "Permission denied (os error 13)"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("Config saved successfully"), std::string::npos) << r->err;
    auto saved = config::load_config_file(target);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->language, "rus");
    EXPECT_EQ(saved->launch_prefix_for_application("wow"), "gamemoderun");
    EXPECT_TRUE(fs::is_symlink(file()));
}

}  // namespace
}  // namespace qm::test
