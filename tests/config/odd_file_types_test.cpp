// "config.toml" and a game folder's "installation.quilm" replaced by a named pipe, a link to an endless device or a
// huge sparse file: every command that reads them still answers, through the broken-file road, and nothing reads
// them whole. Each command runs in its own launcher-invoke process, so a reader that blocks or runs out of memory
// shows as a missed deadline or a crash, never as a hung test program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "config/config_file.hpp"
#include "config/installation.hpp"
#include "config_fixture.hpp"
#include "fixtures/fake_api.hpp"
#include "fixtures/sanitized_build.hpp"
#include "support/invoke.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using app::Json;

// Generous for a loaded two-core machine; a reader that blocks never answers at all.
constexpr std::chrono::seconds AnswerDeadline{60};

struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;                // the reader's text for it
    bool (*is_kept)(const fs::path&);  // recognises it where it was moved aside
};

std::vector<Kind> kinds(std::uint64_t limit) {
    return {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file (a named pipe)", [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file (a character device)", [](const fs::path& p) { return fs::is_symlink(p); }},
        {"2 GiB sparse file",
         [](const fs::path& p) {
             UniqueFd fd{::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
             ASSERT_TRUE(fd);
             ASSERT_EQ(::ftruncate(fd.get(), off_t{2} << 30), 0);
         },
         "the file holds 2147483648 bytes, more than the limit of " + std::to_string(limit),
         [](const fs::path& p) { return fs::is_regular_file(p) && fs::file_size(p) == (std::uintmax_t{2} << 30); }},
    };
}

class SpecialFilesTest : public ConfigTest {
protected:
    using Answer = test::InvokeAnswer;
    Answer run(const std::string& command, const Json& args) {
        // A reader that takes the whole file fails fast instead of taking the machine's memory with it.
        return test::run_launcher_invoke(
            command, args, api_.url(),
            SanitizedBuild ? std::vector<std::string>{} : std::vector<std::string>{"--as=1610612736"}, AnswerDeadline);
    }

    FakeApi api_;
};

TEST_F(SpecialFilesTest, ASettingsFileOfTheWrongKindOrSizeIsBackedUpAndReplacedByTheDefaults) {
    const std::regex backup_name{R"(config\.broken-\d{8}_\d{6}\.toml)"};
    config::Config flag_off = defaults();
    flag_off.minimize_to_tray = false;
    const std::pair<std::string, Json> commands[] = {
        {"get_config_cached_command", Json::object()},           // the store's first fill
        {"set_minimize_to_tray_command", {{"enabled", false}}},  // reads the file itself, then saves
    };
    for (const auto& kind : kinds(config::ConfigFileMaxBytes)) {
        for (const auto& [command, args] : commands) {
            SCOPED_TRACE(kind.name + ", " + command);
            fs::remove_all(dir());
            fs::create_directories(dir());
            kind.make(file());

            const Answer a = run(command, args);
            if (command == "get_config_cached_command")
                EXPECT_EQ(a.out, config::to_json(defaults()).dump() + "\n");
            else
                EXPECT_EQ(a.out, "null\n");
            EXPECT_NE(
                a.err.find("Config file is invalid and will be rebuilt: Failed to read config file: " + kind.reason),
                std::string::npos)
                << a.err;

            // The odd file was moved aside untouched and a regular file with the defaults took its place.
            const auto saved = backups();
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_TRUE(std::regex_match(saved[0].filename().string(), backup_name)) << saved[0];
            EXPECT_TRUE(kind.is_kept(saved[0]));
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
            auto now = config::load_config_file(file());
            ASSERT_TRUE(now) << now.error();
            EXPECT_EQ(*now, command == "get_config_cached_command" ? defaults() : flag_off);
        }
    }
}

TEST_F(SpecialFilesTest, AGameRecordOfTheWrongKindOrSizeIsAFileError) {
    const fs::path game = home_.home() / "games" / "zerith";
    fs::create_directories(game);
    write_file(game / "data.bin", "an installed game file");
    write_file(file(), "[install_dirs]\nzerithmain = " + Json(game.string()).dump() + "\n");
    api_.set_version("zerith", "1.0");

    for (const auto& kind : kinds(config::InstallationFileMaxBytes)) {
        SCOPED_TRACE(kind.name);
        const fs::path record = game / "installation.quilm";
        fs::remove(record);
        kind.make(record);
        const std::string error = "File Error: " + kind.reason;

        // The install refuses the folder with the record's error, as for any record that cannot be read.
        Answer a = run("download_logic", {{"gameId", "zerith"}});
        EXPECT_EQ(a.out, Json({{"InstallationError", error}}).dump() + "\n") << a.err;
        EXPECT_NE(a.err.find("Error while reading installation file: " + error), std::string::npos) << a.err;
        EXPECT_TRUE(api_.requests_to("/status").empty());

        // The update check knows no installed version.
        a = run("check_game_update_command", {{"gameId", "zerith"}});
        EXPECT_EQ(a.out, R"({"currentVersion":null,"latestVersion":"1.0","updateAvailable":false})"
                         "\n")
            << a.err;

        // Asked to overwrite, the install replaces a regular file but writes into nothing else.
        a = run("download_logic", {{"gameId", "zerith"}, {"overwrite", "overwrite"}});
        if (kind.name == "2 GiB sparse file") {
            auto replaced = config::Installation::read_from_file(game);
            ASSERT_TRUE(replaced) << replaced.error().text();
            EXPECT_EQ(replaced->application, "zerithmain");
        } else {
            EXPECT_TRUE(kind.is_kept(record));
            EXPECT_TRUE(a.out.starts_with(R"({"InstallationError":"File Error: )")) << a.out << a.err;
        }
        EXPECT_EQ(read_file(game / "data.bin"), "an installed game file");
    }
}

}  // namespace
}  // namespace qm::test
