/*
 * Runs the settings commands by name with JSON arguments and compares the answer, the settings
 * file and the cached record with what each command should leave behind. Several tests walk a
 * table whose rows hold a command, its arguments and the expected answer, error text or change to
 * the record. The cache belongs to the whole process, so the loops that replace the file also
 * reset the cache before the next load. Two tests start launcher-invoke as a process of its own,
 * which shares nothing with this one but the file.
 */
#include <future>

#include "config/config_file.hpp"
#include "config_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/file_size_limit.hpp"
#include "support/invoke.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

using app::Json;
using config::Config;

// Helpers that separate the outcomes of invoke: no such command (an empty optional), a rejection
// (the error), and an answer (the value).
class ConfigCommandsTest : public ConfigTest {
protected:
    // For a command that must succeed. A rejection fails the test here and its error is returned,
    // so the caller's comparison shows it as well.
    Json call(const std::string& name, const Json& args = Json::object()) {
        auto r = invoke(shell_, name, args);
        EXPECT_TRUE(r.has_value()) << name << " is not registered";
        if (!r)
            return nullptr;
        EXPECT_TRUE(r->has_value()) << name << " rejected: " << r->error().dump();
        return r->has_value() ? **r : r->error();
    }
    // For a command that must be refused with a plain text. An unknown command and an accepted one
    // both give the marker, which matches no expected error; an error that is not a JSON string
    // would throw in get.
    std::string rejection(const std::string& name, const Json& args) {
        auto r = invoke(shell_, name, args);
        if (!r || r->has_value())
            return "<not rejected>";
        return r->error().get<std::string>();
    }
    // Reads the file itself and goes past the cache, so a test can tell a value that was saved
    // from one that is only held in memory. An unreadable file fails the test and gives an empty
    // record.
    Config file_record() {
        auto c = config::load_config_file(file());
        EXPECT_TRUE(c) << c.error();
        return c ? *c : Config{};
    }
};

// Holds the awkward values on purpose: a blank folder, a folder and arguments with outer spaces,
// an empty server type, an explicit false, and top-level values that differ from those in the
// tables. The key zerithmain is what the commands call "zerith".
const std::string SampleFile =
    "install_dir = \"/legacy\"\n"
    "language = \"rus\"\n"
    "server_type = \"pts\"\n"
    "minimize_to_tray = false\n"
    "[install_dirs]\n"
    "zerithmain = \"/games/zerith\"\n"
    "zerith_classic = \"   \"\n"
    "wow = \" /games/wow \"\n"
    "[server_types]\n"
    "zerithmain = \"legacy\"\n"
    "zerith_classic = \"\"\n"
    "[launch_args]\n"
    "wow = \"  -x \"\n"
    "[launch_prefixes]\n"
    "zerithmain = \"gamemoderun\"\n"
    "[launch_as_admin]\n"
    "zerithmain = true\n"
    "wow = false\n";

// The game id is matched without outer spaces or case, so " WOW " finds wow, while a missing,
// null, empty or unknown id means zerith. Stored texts come back with their spaces, but a folder
// of nothing but spaces reads as "".
TEST_F(ConfigCommandsTest, GettersFollowTheAccessorRules) {
    write_file(file(), SampleFile);
    struct Case {
        std::string command;
        Json args;
        Json answer;
    };
    // Server types show the order of choice: zerith has its own entry, "legacy"; the empty entry
    // of zerith_classic counts as none and gives "pts"; wow has no entry and gives "main", not the
    // top-level "pts". The last row passes a number as gameId to a command that takes no game, and
    // it is ignored instead of refused.
    const std::vector<Case> cases = {
        {"get_install_dir_command", {{"gameId", "zerith"}}, "/games/zerith"},
        {"get_install_dir_command", Json::object(), "/games/zerith"},
        {"get_install_dir_command", {{"gameId", nullptr}}, "/games/zerith"},
        {"get_install_dir_command", {{"gameId", ""}}, "/games/zerith"},
        {"get_install_dir_command", {{"gameId", "unknown"}}, "/games/zerith"},
        {"get_install_dir_command", {{"gameId", "zerith_classic"}}, ""},
        {"get_install_dir_command", {{"gameId", " WOW "}}, " /games/wow "},
        {"get_server_type_command", {{"gameId", "zerith"}}, "legacy"},
        {"get_server_type_command", {{"gameId", "zerith_classic"}}, "pts"},
        {"get_server_type_command", {{"gameId", "wow"}}, "main"},
        {"get_launch_args_command", {{"gameId", "wow"}}, "  -x "},
        {"get_launch_args_command", {{"gameId", "zerith"}}, ""},
        {"get_launch_prefix_command", {{"gameId", "zerith"}}, "gamemoderun"},
        {"get_launch_prefix_command", {{"gameId", "wow"}}, ""},
        {"get_launch_as_admin_command", {{"gameId", "zerith"}}, true},
        {"get_launch_as_admin_command", {{"gameId", "wow"}}, false},
        {"get_launch_as_admin_command", {{"gameId", "zerith_classic"}}, false},
        {"get_language_command", {{"gameId", "wow"}}, "rus"},
        {"get_minimize_to_tray_command", {{"gameId", 5}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(call(c.command, c.args), c.answer);
    }
    EXPECT_EQ(read_file(file()), SampleFile) << "reading commands never write";

    const Json whole = call("get_config_cached_command");
    std::vector<std::string> keys;
    for (const auto& [k, v] : whole.items())
        keys.push_back(k);
    // The keys are compared in order, and the order is not alphabetical: server_type stands before
    // launch_args. Json therefore has to keep the order in which to_json adds them.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"install_dir", "install_dirs", "language", "server_type", "server_types",
                                        "launch_args", "launch_prefixes", "launch_as_admin", "minimize_to_tray"}));
    EXPECT_EQ(whole, Json(config::to_json(config::get_config_cached())));
    EXPECT_EQ(whole["install_dirs"]["wow"], " /games/wow ");
}

// Each row states by hand what the command does to the record. For zerith, a folder or server type
// is also copied to the top-level field, yet a server type of one space changes only the table
// entry. Blank arguments, an empty prefix and a false admin flag remove the entry, whereas an
// empty folder or server type is stored as "".
TEST_F(ConfigCommandsTest, SettersChangeTheFileAndTheCache) {
    struct Case {
        std::string command;
        Json args;
        std::function<void(Config&)> change;  // what the command must do to the record
    };
    const std::vector<Case> cases = {
        {"save_install_dir_command",
         {{"dir", " /new "}, {"gameId", "zerith"}},
         [](Config& c) { c.install_dir = c.install_dirs["zerithmain"] = " /new "; }},
        {"save_install_dir_command",
         {{"dir", "/w"}, {"gameId", "wow"}},
         [](Config& c) { c.install_dirs["wow"] = "/w"; }},
        {"save_install_dir_command",
         {{"dir", ""}, {"gameId", nullptr}},
         [](Config& c) { c.install_dir = c.install_dirs["zerithmain"] = ""; }},
        {"set_server_type_command",
         {{"serverType", "pts"}, {"gameId", "zerith"}},
         [](Config& c) { c.server_type = c.server_types["zerithmain"] = "pts"; }},
        {"set_server_type_command",
         {{"serverType", ""}, {"gameId", "zerith_classic"}},
         [](Config& c) { c.server_types["zerith_classic"] = ""; }},
        {"set_server_type_command",
         {{"serverType", " "}, {"gameId", "zerith"}},
         [](Config& c) { c.server_types["zerithmain"] = " "; }},
        {"set_launch_args_command",
         {{"args", "  -x "}, {"gameId", "wow"}},
         [](Config& c) { c.launch_args["wow"] = "  -x "; }},
        {"set_launch_args_command",
         {{"args", " \t "}, {"gameId", "zerith"}},
         [](Config& c) { c.launch_args.erase("zerithmain"); }},
        {"set_launch_prefix_command",
         {{"prefix", "gamemoderun"}, {"gameId", "zerith_classic"}},
         [](Config& c) { c.launch_prefixes["zerith_classic"] = "gamemoderun"; }},
        {"set_launch_prefix_command",
         {{"prefix", ""}, {"gameId", "zerith"}},
         [](Config& c) { c.launch_prefixes.erase("zerithmain"); }},
        {"set_launch_as_admin_command",
         {{"enabled", true}, {"gameId", "wow"}},
         [](Config& c) { c.launch_as_admin["wow"] = true; }},
        {"set_launch_as_admin_command",
         {{"enabled", false}, {"gameId", "zerith"}},
         [](Config& c) { c.launch_as_admin.erase("zerithmain"); }},
        {"set_minimize_to_tray_command",
         {{"enabled", true}, {"gameId", "wow"}},
         [](Config& c) { c.minimize_to_tray = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        // Clears the whole folder, so backups left by an earlier row cannot count against this
        // one.
        std::filesystem::remove_all(dir());
        write_file(file(), SampleFile);
        // Without the reset the command would start from the record of the row before, since the
        // file was replaced behind the cache.
        config::reset_config_cache_for_tests();
        // The expected record starts from the loaded sample, so whatever loading does to the
        // sample is part of both sides and only the command's change is compared.
        Config expected = config::get_config();
        c.change(expected);

        EXPECT_EQ(call(c.command, c.args), nullptr);
        EXPECT_EQ(file_record(), expected);
        EXPECT_EQ(config::get_config_cached(), expected);
        // Whatever a command stored, the next start accepts the file as it is.
        clear_lines();
        // Loading again must give the same record and set no backup aside, which is how a file
        // that was refused would show.
        EXPECT_EQ(config::get_config(), expected);
        EXPECT_TRUE(backups().empty());
    }
}

TEST_F(ConfigCommandsTest, CommandLogLines) {
    // The first read settles the file and the cache, so its own log lines are cleared away and do
    // not count below.
    call("get_config_cached_command");
    clear_lines();
    call("save_install_dir_command", {{"dir", "/g"}, {"gameId", "wow"}});
    const std::string saving = "Saving config file to \"" + file().string() + "\"";
    const auto m = messages();
    // One save logs this line twice, and the line naming the folder comes before both.
    EXPECT_EQ(std::count(m.begin(), m.end(), "INFO " + saving), 2);
    EXPECT_EQ(m[0], "DEBUG Saving install dir: /g");

    clear_lines();
    call("set_server_type_command", {{"serverType", "pts"}, {"gameId", "wow"}});
    // Only the lines logged under app_lib are compared here, so the lines about saving the file do
    // not appear in the list.
    EXPECT_EQ(messages("app_lib"),
              (std::vector<std::string>{"INFO Setting server type to: pts", "INFO Server type saved successfully"}));
    clear_lines();
    call("get_server_type_command", {{"gameId", "wow"}});
    EXPECT_EQ(messages("app_lib"), std::vector<std::string>{"INFO Current server type: pts"});
}

// Arguments are checked before the command does anything: no log line is written and no settings
// file appears. A missing key and a null have different texts, and a game id of the wrong type is
// refused although a null or absent one is accepted.
TEST_F(ConfigCommandsTest, BadArgumentsRejectBeforeAnythingHappens) {
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"set_minimize_to_tray_command",
         {{"enabled", "true"}},
         "invalid args `enabled` for command `set_minimize_to_tray_command`: invalid type: string \"true\", "
         "expected a boolean"},
        {"set_server_type_command",
         {{"gameId", "wow"}},
         "invalid args `serverType` for command `set_server_type_command`: command set_server_type_command missing "
         "required key serverType"},
        {"save_install_dir_command",
         {{"dir", nullptr}, {"gameId", "wow"}},
         "invalid args `dir` for command `save_install_dir_command`: invalid type: null, expected a string"},
        {"set_launch_args_command",
         {{"args", "-x"}, {"gameId", 1}},
         "invalid args `gameId` for command `set_launch_args_command`: invalid type: integer `1`, expected a "
         "string"},
        {"check_install_dir_permissions",
         {{"gameId", true}},
         "invalid args `gameId` for command `check_install_dir_permissions`: invalid type: boolean `true`, expected "
         "a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        clear_lines();
        EXPECT_EQ(rejection(c.command, c.args), c.error);
        EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(messages());
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
}

// A failed write is logged but not reported to the caller, so a null answer does not prove that
// the file changed. The new value lives on in the cache, and the old file stays whole.
TEST_F(ConfigCommandsTest, ASetterAnswersNullWhenTheFileCannotBeWritten) {
    // Loads the settings while writing still works, so the text compared at the end is that of a
    // finished file.
    call("get_language_command");
    const std::string text_before = read_file(file());
    // The new file cannot grow past 1 kB, as on a full disk.
    const std::string prefix = "env X=" + std::string(4096, '1');
    {
        // The braces end the limit before the checks; the prefix alone, at over 4096 bytes, is
        // past the 1024 allowed.
        FileSizeLimit full_disk{1024};
        EXPECT_EQ(call("set_launch_prefix_command", {{"prefix", prefix}, {"gameId", "wow"}}), nullptr);
    }
    EXPECT_EQ(call("get_launch_prefix_command", {{"gameId", "wow"}}), prefix);
    EXPECT_TRUE(logged("Failed to write config file"));
    EXPECT_EQ(read_file(file()), text_before);
}

// The next start refuses a "config.toml" past its limit and starts from the defaults. Every command that saves is
// held to the same limit: a change that would take the file past it is refused with a text naming the limit, and
// the file and the cache stay as they were.
TEST_F(ConfigCommandsTest, AChangeTheNextStartCouldNotReadIsRefusedAndChangesNothing) {
    // A file exactly at the limit: the largest the launcher writes, and the next start still reads it.
    Config full = config::get_config_cached();
    // One letter first, so the entry's key, quotes and table heading are already in the measured
    // size. Each further "a" needs no escaping and adds one byte: if the text measured 300 bytes,
    // 1048276 more letters would bring it to 1048576.
    full.launch_args["zerithmain"] = "a";
    full.launch_args["zerithmain"].append(config::ConfigFileMaxBytes - config::to_toml(full).size(), 'a');
    ASSERT_EQ(config::to_toml(full).size(), config::ConfigFileMaxBytes);

    // Longer than the limit of 1048576 by itself, whatever else the file holds.
    const std::string huge(1'100'000, 'x');
    struct Case {
        std::string command;
        Json args;
        bool on_full_file;  // false: the default file, and a text of 1.1 MB
        std::function<void(Config&)> change;
    };
    const std::vector<Case> cases = {
        {"set_launch_args_command",
         {{"args", huge}, {"gameId", "wow"}},
         false,
         [&](Config& c) { c.launch_args["wow"] = huge; }},
        {"set_launch_prefix_command",
         {{"prefix", huge}, {"gameId", "zerith"}},
         false,
         [&](Config& c) { c.launch_prefixes["zerithmain"] = huge; }},
        {"save_install_dir_command",
         {{"dir", huge}, {"gameId", "zerith_classic"}},
         false,
         [&](Config& c) { c.install_dirs["zerith_classic"] = huge; }},
        {"set_server_type_command",
         {{"serverType", huge}, {"gameId", "zerith"}},
         false,
         [&](Config& c) { c.server_type = c.server_types["zerithmain"] = huge; }},
        {"set_language_command", {{"language", huge}}, false, [&](Config& c) { c.language = huge; }},
        {"set_launch_args_command",
         {{"args", "-x"}, {"gameId", "wow"}},
         true,
         [](Config& c) { c.launch_args["wow"] = "-x"; }},
        {"set_launch_as_admin_command",
         {{"enabled", true}, {"gameId", "wow"}},
         true,
         [](Config& c) { c.launch_as_admin["wow"] = true; }},
        {"set_minimize_to_tray_command", {{"enabled", false}}, true, [](Config& c) { c.minimize_to_tray = false; }},
    };
    // Every row is refused for the size of the whole file, not of the value sent: a mere "-x"
    // fails once the file is full.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.on_full_file ? " on a file at the limit" : " with 1.1 MB"));
        std::filesystem::remove_all(dir());
        config::reset_config_cache_for_tests();
        // Written after the reset and before the next read, so the cache is filled from the full
        // file. The comparison below then also proves that a file of exactly the limit is
        // accepted.
        if (c.on_full_file)
            write_file(file(), config::to_toml(full));
        const Config before = config::get_config_cached();
        ASSERT_EQ(before, c.on_full_file ? full : defaults());
        const std::string file_before = read_file(file());
        Config changed = before;
        c.change(changed);

        // The size in the message is that of the record with the change made, so the check has to
        // measure the complete new text before anything is replaced.
        EXPECT_EQ(rejection(c.command, c.args), "Settings not saved: config.toml would hold " +
                                                    std::to_string(config::to_toml(changed).size()) +
                                                    " bytes, more than the limit of 1048576 bytes");
        EXPECT_EQ(read_file(file()), file_before);
        EXPECT_EQ(config::get_config_cached(), before);
        // Refusal leaves neither a half-made file nor a backup in the folder.
        EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
        EXPECT_TRUE(backups().empty());
    }
}

// Just under the limit a text is saved, and a launcher started afterwards reads it back.
TEST_F(ConfigCommandsTest, ALargeTextWithinTheLimitIsSavedAndReadByTheNextStart) {
    // 900000 letters leave 148576 bytes below the limit for the rest of the file.
    const std::string large(900'000, 'y');
    EXPECT_EQ(call("set_launch_args_command", {{"args", large}, {"gameId", "wow"}}), nullptr);
    // A separate process has an empty cache, so the text it prints must have come from the file.
    auto out = process::run({.program = QM_LAUNCHER_INVOKE_PATH,
                             .args = {"get_launch_args_command", R"({"gameId":"wow"})"},
                             .out = process::Stdio::Pipe,
                             .err = process::Stdio::Pipe},
                            std::chrono::seconds{60});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->err;
    // Compared as a plain condition, so a failure prints the first 200 characters instead of two
    // texts of 900 kB.
    EXPECT_TRUE(out->out == Json(large).dump() + "\n") << out->out.substr(0, 200);
    EXPECT_TRUE(backups().empty());
}

// Three setters change different fields of one game at the same moment. A setter that saved a
// record read before another's change would bring back the value of an earlier round, and since
// the texts differ in every round, that would be seen.
TEST_F(ConfigCommandsTest, LaunchOptionSettersSentTogetherNeverLoseAValue) {
    constexpr int Rounds = 100;
    for (int i = 0; i < Rounds; ++i) {
        const std::string args = "-arg" + std::to_string(i);
        const std::string prefix = "prefix" + std::to_string(i);
        // Alternates so that the admin entry is added in even rounds and removed in odd ones:
        // round 0 must leave wow in the table, round 1 must not.
        const bool admin = i % 2 == 0;
        // The calls use args, prefix and admin by reference, so this vector has to be declared
        // after them. If an assertion leaves the round early, destroying the futures waits for the
        // running calls while those values still exist.
        std::vector<std::future<std::optional<app::CommandResult>>> calls;
        calls.push_back(std::async(std::launch::async, [&] {
            return invoke(shell_, "set_launch_prefix_command", {{"prefix", prefix}, {"gameId", "wow"}});
        }));
        calls.push_back(std::async(std::launch::async, [&] {
            return invoke(shell_, "set_launch_args_command", {{"args", args}, {"gameId", "wow"}});
        }));
        calls.push_back(std::async(std::launch::async, [&] {
            return invoke(shell_, "set_launch_as_admin_command", {{"enabled", admin}, {"gameId", "wow"}});
        }));
        for (auto& f : calls) {
            auto r = f.get();
            ASSERT_TRUE(r && r->has_value());
        }
        // Checks both places, since a value could be lost from the file while the cache still
        // holds it, or the other way round.
        for (const Config& c : {config::get_config_cached(), file_record()}) {
            ASSERT_EQ(c.launch_prefix_for_application("wow"), prefix) << "round " << i;
            ASSERT_EQ(c.launch_args_for_application("wow"), args) << "round " << i;
            ASSERT_EQ(c.launch_as_admin.contains("wow"), admin) << "round " << i;
        }
    }
    EXPECT_TRUE(strays().empty());
}

// The outer spaces of the arguments must survive the JSON input, the file and the JSON output,
// each handled here by a fresh process.
TEST_F(ConfigCommandsTest, LauncherInvokeStoresLaunchArgumentsAsSent) {
    auto out = process::run({.program = QM_LAUNCHER_INVOKE_PATH,
                             .args = {"set_launch_args_command", R"({"args":"  -x ","gameId":"wow"})"},
                             .out = process::Stdio::Pipe,
                             .err = process::Stdio::Pipe},
                            std::chrono::seconds{30});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->err;
    EXPECT_EQ(out->out, "null\n");
    // The searched text begins at the table heading, so wow must be stored in launch_args under
    // its lower-case key.
    EXPECT_NE(read_file(file()).find("\n[launch_args]\nwow = \"  -x \"\n"), std::string::npos) << read_file(file());

    // The second process asks for "WoW" and must find the entry saved as wow.
    out = process::run({.program = QM_LAUNCHER_INVOKE_PATH,
                        .args = {"get_launch_args_command", R"({"gameId":"WoW"})"},
                        .out = process::Stdio::Pipe,
                        .err = process::Stdio::Pipe},
                       std::chrono::seconds{30});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "\"  -x \"\n");
}

}  // namespace
}  // namespace qm::test
