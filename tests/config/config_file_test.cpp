/*
 * Runs the configuration loader against real files in a temporary home and compares the returned
 * record, the bytes on disk, the log lines and the files left in the folder. Most tests put
 * something at the path of config.toml, call get_config and measure the result against defaults()
 * from the fixture. Two tables of cases cover broken and valid input; one fixture serves a whole
 * table, so the loops reset the folder and the captured lines before each case. Other tests take
 * write_config_file and load_config_file through a round trip, pin the JSON and log renderings,
 * and block the backup or the folder itself.
 */
#include "config/config_file.hpp"

#include <sys/stat.h>

#include <regex>

#include "config_fixture.hpp"

namespace qm::test {
namespace {

using config::Config;

// An inode number tells a file left alone from one replaced by identical bytes. EXPECT does not
// stop the function, so after a failed stat the zeroed struct gives 0.
ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

using ConfigFileTest = ConfigTest;

TEST_F(ConfigFileTest, FirstReadCreatesTheDefaultFileAndLaterReadsLeaveIt) {
    // The folder must be missing too, so the first read has to make both the folder and the file.
    ASSERT_FALSE(std::filesystem::exists(dir()));

    EXPECT_EQ(config::get_config(), defaults());
    EXPECT_EQ(read_file(file()), DefaultFileText);
    EXPECT_EQ(messages(), std::vector<std::string>{"INFO Creating config file at \"" + file().string() + "\""});
    EXPECT_TRUE(strays().empty());

    // Equal text would not show a rewrite through a new file, so the inode is noted before the
    // second read.
    const auto inode = inode_of(file());
    // Without this the creation line of the first read would still be in the list compared below.
    clear_lines();
    EXPECT_EQ(config::get_config(), defaults());
    EXPECT_EQ(inode_of(file()), inode);
    EXPECT_EQ(read_file(file()), DefaultFileText);
    EXPECT_EQ(messages(), std::vector<std::string>{"INFO Reading config file from \"" + file().string() + "\""});
}

TEST_F(ConfigFileTest, BrokenFilesAreBackedUpAndReplacedByTheDefaults) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt: a folder in the file's place
        std::string first_error;             // the first Error line
        // Only the start of the reason is compared, so a case can leave out the position or parser
        // detail that follows.
        std::string reason_prefix;
    };
    // This line introduces files that cannot be read or parsed; the schema line below is for files
    // that parse but hold a blank language or server type.
    const std::string invalid = "Config file is invalid and will be rebuilt: ";
    const std::string schema = "Config file schema validation failed: ";
    // Column 20 in the first case is the opening quote: the key takes 16 columns, then come a
    // space, the equals sign and a space. The blank language reaches the loader as TOML escapes
    // for a tab and a no-break space, so the blank check has to know more than the plain space. An
    // empty server type is an error in the last case because the zerithmain entry is empty as
    // well; with a filled entry, or with no map, the file is valid.
    const std::vector<Case> cases = {
        {"text for a flag", "minimize_to_tray = \"false\"\n", invalid,
         "Failed to parse config TOML: invalid type for `minimize_to_tray`: expected a boolean, found a string at "
         "line 1, column 20"},
        {"number for a text", "language = 5\n", invalid,
         "Failed to parse config TOML: invalid type for `language`: expected a string"},
        {"number in a text map", "[install_dirs]\nwow = 1\n", invalid,
         "Failed to parse config TOML: invalid type for `install_dirs.wow`: expected a string, found an integer"},
        {"text in the flag map", "launch_as_admin = { wow = \"yes\" }\n", invalid,
         "Failed to parse config TOML: invalid type for `launch_as_admin.wow`: expected a boolean"},
        {"text for a map", "install_dirs = \"/games\"\n", invalid,
         "Failed to parse config TOML: invalid type for `install_dirs`: expected a table, found a string"},
        {"array of tables for a map", "[[server_types]]\nwow = \"main\"\n", invalid,
         "Failed to parse config TOML: invalid type for `server_types`: expected a table, found an array"},
        {"duplicate key", "language = \"enu\"\nlanguage = \"rus\"\n", invalid,
         "Failed to parse config TOML: Error while parsing key-value pair: cannot redefine existing string "
         "'language' at line 2"},
        {"duplicate table", "[launch_args]\n[launch_args]\n", invalid, "Failed to parse config TOML: "},
        {"not TOML", "this is not toml\n", invalid, "Failed to parse config TOML: "},
        {"invalid UTF-8", "language = \"\xff\xfe\"\n", invalid,
         "Failed to read config file: stream did not contain valid UTF-8"},
        {"folder in the file's place", std::nullopt, invalid,
         "Failed to read config file: Is a directory (os error 21)"},
        {"empty language", "language = \"\"\n", schema, "language is empty"},
        {"blank language", "language = \" \\t\\u00a0\"\n", schema, "language is empty"},
        {"blank server type", "server_type = \" \"\n", schema, "server_type is empty"},
        {"empty server type and entry", "server_type = \"\"\n[server_types]\nzerithmain = \"\"\n", schema,
         "server_type is empty"},
    };
    // Eight digits, an underscore and six digits stand for the date and time. regex_match needs
    // the whole name to fit, so an added suffix would fail.
    const std::regex backup_name{R"(config\.broken-\d{8}_\d{6}\.toml)"};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the folder removes the backup of the case before, which the count of exactly
        // one backup depends on.
        std::filesystem::remove_all(dir());
        if (c.content) {
            write_file(file(), *c.content);
        } else {
            // The file inside shows later that the folder was moved aside with its content.
            std::filesystem::create_directories(file());
            write_file(file() / "inside", "kept");
        }
        clear_lines();

        EXPECT_EQ(config::get_config(), defaults());
        EXPECT_EQ(read_file(file()), DefaultFileText);

        const auto saved = backups();
        // ASSERT is needed because saved[0] is used below; a failure here ends the whole test, not
        // just this case.
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_TRUE(std::regex_match(saved[0].filename().string(), backup_name)) << saved[0];
        if (c.content)
            EXPECT_EQ(read_file(saved[0]), *c.content);
        else
            EXPECT_EQ(read_file(saved[0] / "inside"), "kept");
        EXPECT_TRUE(strays().empty());

        const auto m = messages();
        // Exactly three lines are expected: the read, the error and the backup. Writing the
        // defaults back adds no creation line here, unlike a first start.
        ASSERT_EQ(m.size(), 3u) << ::testing::PrintToString(m);
        EXPECT_EQ(m[0], "INFO Reading config file from \"" + file().string() + "\"");
        EXPECT_TRUE(m[1].starts_with("ERROR " + c.first_error + c.reason_prefix)) << m[1];
        // The full reason is cut from the logged line, since the table knows only its start. For
        // an empty language it is "language is empty", and the backup line must repeat it to the
        // last character.
        const std::string reason = m[1].substr(("ERROR " + c.first_error).size());
        EXPECT_EQ(m[2], "ERROR Broken config file backed up to \"" + saved[0].string() + "\". Reason: " + reason);
        for (const auto& l : lines())
            EXPECT_EQ(l.target, "app_lib::config");
    }
}

TEST_F(ConfigFileTest, ValidFilesLoadWithNormalisationAndStayUntouched) {
    struct Case {
        std::string name;
        std::string content;
        std::function<void(Config&)> expected_change;  // applied to the normalised defaults
    };
    // The single fields and the zerithmain entries of their maps fill each other. A filled single
    // field supplies a missing entry, an empty one takes the entry, and two different filled
    // values both stay: "/a" and "/b" come back as they were. A map that is absent or partly given
    // keeps the default entries for the other games, and unknown game ids are kept beside them.
    const std::vector<Case> cases = {
        {"empty file", "", [](Config&) {}},
        {"unknown keys and sections", "color = \"red\"\nlanguage = \"rus\"\n[other]\nx = [1, 2]\n",
         [](Config& c) { c.language = "rus"; }},
        {"inline tables", "install_dirs = { wow = \"/games/wow\" }\nlaunch_as_admin = { wow = true }\n",
         [](Config& c) {
             c.install_dirs["wow"] = "/games/wow";
             c.launch_as_admin["wow"] = true;
         }},
        {"dotted keys", "launch_args.wow = \"-x\"\nlaunch_prefixes.\"my game\" = \"gamemoderun\"\n",
         [](Config& c) {
             c.launch_args["wow"] = "-x";
             c.launch_prefixes["my game"] = "gamemoderun";
         }},
        {"only the old single install folder", "install_dir = \"/g\"\n",
         [](Config& c) {
             c.install_dir = "/g";
             c.install_dirs["zerithmain"] = "/g";
         }},
        {"single folder and map entry differ", "install_dir = \"/a\"\n[install_dirs]\nzerithmain = \"/b\"\n",
         [](Config& c) {
             c.install_dir = "/a";
             c.install_dirs["zerithmain"] = "/b";
         }},
        {"empty single folder takes the map entry", "[install_dirs]\nzerithmain = \"/b\"\n",
         [](Config& c) {
             c.install_dir = "/b";
             c.install_dirs["zerithmain"] = "/b";
         }},
        {"empty server type without map", "server_type = \"\"\n", [](Config&) {}},
        {"single server type fills the map", "server_type = \"pts\"\n",
         [](Config& c) {
             c.server_type = "pts";
             c.server_types["zerithmain"] = "pts";
         }},
        {"server type map without the main edition", "server_type = \"pts\"\n[server_types]\nwow = \"x\"\n",
         [](Config& c) {
             c.server_type = "pts";
             c.server_types["zerithmain"] = "pts";
             c.server_types["wow"] = "x";
         }},
        {"empty server type takes the map entry", "server_type = \"\"\n[server_types]\nzerithmain = \"pts\"\n",
         [](Config& c) {
             c.server_type = "pts";
             c.server_types["zerithmain"] = "pts";
         }},
        {"unknown game ids stay", "[install_dirs]\nother = \"/o\"\n[launch_as_admin]\nother = false\n",
         [](Config& c) {
             c.install_dirs["other"] = "/o";
             c.launch_as_admin["other"] = false;
         }},
        {"flag off", "minimize_to_tray = false\n", [](Config& c) { c.minimize_to_tray = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        write_file(file(), c.content);
        clear_lines();

        // Starting from the defaults means each case names just the fields its text changes; all
        // others must equal the default.
        Config expected = defaults();
        c.expected_change(expected);
        EXPECT_EQ(config::get_config(), expected);
        // The filled-in values exist in the returned record alone; reading a valid file does not
        // write them back.
        EXPECT_EQ(read_file(file()), c.content);
        EXPECT_TRUE(backups().empty());
        EXPECT_EQ(messages(), std::vector<std::string>{"INFO Reading config file from \"" + file().string() + "\""});
    }
}

TEST_F(ConfigFileTest, WrittenTextReadsBackAsTheSameRecord) {
    Config c = defaults();
    c.install_dir = "C:\\Games\\Zerith \"Legacy\"";
    // The single folder and the main edition's entry agree, so the record is already in normalised
    // form and has to come back unchanged.
    c.install_dirs["zerithmain"] = c.install_dir;
    c.install_dirs["wow"] = "/games/wow/ ünïcode ✓";
    c.language = "rus";
    c.server_type = "pts";
    // Leading blanks, a tab, a line break and two control characters must survive; TOML does not
    // allow the last three raw in a one-line string, so they have to be escaped.
    c.launch_args["wow"] = "  -x\t-y\n-z\x01\x7f";
    // The explicit lengths 7 and 3 keep the NUL bytes; built from the bare literals, the strings
    // would end at "nul" and "a".
    c.launch_args[std::string{"nul\0key", 7}] = std::string{"a\0b", 3};
    c.launch_prefixes["my game"] = "'single' \"double\"";
    c.launch_prefixes[""] = "empty key";
    c.launch_as_admin["zerithmain"] = true;
    c.launch_as_admin["wow"] = false;
    c.minimize_to_tray = false;

    // The writer is called directly, without get_config, so the test makes the folder itself.
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(config::write_config_file(file(), c));
    const std::string text = read_file(file());
    // The plain values, minimize_to_tray among them, must come before the first table header,
    // because TOML assigns each key after a header to that table.
    EXPECT_TRUE(
        text.starts_with("install_dir = \"C:\\\\Games\\\\Zerith \\\"Legacy\\\"\"\nlanguage = \"rus\"\n"
                         "server_type = \"pts\"\nminimize_to_tray = false\n\n[install_dirs]\n"))
        << text;
    // A key with a space, like the empty key below, is valid TOML only in quotes.
    EXPECT_NE(text.find("\n\"my game\" = "), std::string::npos) << text;
    EXPECT_NE(text.find("\n\"\" = \"empty key\"\n"), std::string::npos) << text;
    // The entries come out sorted by key, although zerithmain was set before wow.
    EXPECT_TRUE(text.ends_with("\n[launch_as_admin]\nwow = false\nzerithmain = true\n")) << text;

    auto back = config::load_config_file(file());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
}

TEST_F(ConfigFileTest, JsonAndLogFormsKeepTheDeclaredFieldOrder) {
    Config c = defaults();
    c.launch_args["wow"] = "say \"hi\"";
    c.launch_as_admin["wow"] = true;
    // Comparing the dumped text pins the order of the fields, which comparing parsed objects might
    // miss. Here minimize_to_tray comes last, while the file has it above the tables.
    EXPECT_EQ(config::to_json(c).dump(),
              R"({"install_dir":"","install_dirs":{"wow":"","zerith_classic":"","zerithmain":""},"language":"enu",)"
              R"("server_type":"main","server_types":{"wow":"main","zerith_classic":"main","zerithmain":"main"},)"
              R"("launch_args":{"wow":"say \"hi\""},"launch_prefixes":{},"launch_as_admin":{"wow":true},)"
              R"("minimize_to_tray":true})");
    EXPECT_EQ(config::to_log_text(c),
              R"(Config { install_dir: "", install_dirs: {"wow": "", "zerith_classic": "", "zerithmain": ""}, )"
              R"(language: "enu", server_type: "main", server_types: {"wow": "main", "zerith_classic": "main", )"
              R"("zerithmain": "main"}, launch_args: {"wow": "say \"hi\""}, launch_prefixes: {}, )"
              R"(launch_as_admin: {"wow": true}, minimize_to_tray: true })");
    // The quoted path escapes both kinds of quote and the backslash, and shows the byte 0xFF,
    // which is not valid UTF-8, as \xFF.
    EXPECT_EQ(config::quote_path("/home/o'neil/a\"b\\\xff"), R"("/home/o\'neil/a\"b\\\xFF")");
}

TEST_F(ConfigFileTest, ABrokenFileThatCannotBeKeptAsideStaysInPlace) {
    // A non-empty folder under each backup name this load could pick makes both the rename and the
    // copy fail.
    write_file(file(), "language = \"\"\nserver_type = \"custom\"\n");
    // The backup name carries the second in which the load runs, which may be later than this one.
    // Names for now and the next four seconds are blocked: from 10:00:58 that is 58, 59, 00, 01
    // and 02.
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s < 5; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds{s});
        std::tm tm{};
        // The stamps are built in local time, and they block the load only if its backup name uses
        // the same clock.
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        write_file(dir() / (std::string{"config.broken-"} + stamp + ".toml") / "x", "x");
    }
    clear_lines();

    // The valid server_type "custom" is not salvaged: a file that fails the schema gives the
    // defaults as a whole, even when it stays on disk.
    EXPECT_EQ(config::get_config(), defaults());
    EXPECT_EQ(read_file(file()), "language = \"\"\nserver_type = \"custom\"\n");
    // Only the start of the line is matched, as the target name after "to" depends on the second
    // of the load.
    EXPECT_TRUE(logged("Failed to rename broken config file \"" + file().string() + "\" to "));
    EXPECT_TRUE(logged("Failed to copy broken config file \"" + file().string() + "\" to "));
    EXPECT_TRUE(logged("Broken config file \"" + file().string() + "\" left in place"));
    EXPECT_FALSE(logged("Broken config file backed up"));
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

TEST_F(ConfigFileTest, AFileInTheFolderPlaceGivesTheDefaultsWithErrorLines) {
    // A regular file where the folder belongs makes creating the folder fail, and with it anything
    // below that path.
    write_file(dir(), "not a folder");
    EXPECT_EQ(config::get_config(), defaults());
    // The failed folder does not end the load: it still tries to write the file, logs that second
    // failure and serves the defaults. No read line appears, since no configuration file is found.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "ERROR Failed to create config directory \"" + dir().string() + "\": File exists (os error 17)",
                  "INFO Creating config file at \"" + file().string() + "\"",
                  "ERROR Failed to write config file \"" + file().string() + "\": Not a directory (os error 20)",
              }));
    EXPECT_EQ(read_file(dir()), "not a folder");
}

}  // namespace
}  // namespace qm::test
