// Files that the launcher rewrites through a new file renamed over the old one: the record, the client settings fix,
// its own program and the plain helper under them all. Each keeps what the old file had beside its bytes. And the
// copies it makes of a player's files, which take no more of their source than its nine permission bits.
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "config/installation.hpp"
#include "game_launcher/fake_games.hpp"
#include "game_launcher/game_tools.hpp"
#include "game_launcher/language_switch.hpp"
#include "logger/diagnostics.hpp"
#include "logger/log_collector.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "updater/install.hpp"
#include "util/time_format.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OtherUser = 65534;
constexpr gid_t OtherGroup = 65534;

struct Status {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Status& s) {
    return out << s.uid << ':' << s.gid << " mode " << std::oct << s.mode << std::dec;
}

Status status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A file of `owner`, made with `mode` exactly (whatever the umask).
void make_file(const fs::path& path, std::string_view content, mode_t mode, uid_t uid, gid_t gid) {
    test::write_file(path, content);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A player's game folder and its files, rewritten by a launcher that runs as root (a repair from a root shell): every
// file stays the player's, with its mode, and the player can go on reading and rewriting it.
TEST(RewrittenFiles, KeepTheOwnerGroupAndModeOfTheFileTheyReplace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    struct Case {
        const char* what;
        const char* name;
        mode_t old_mode;
        std::function<bool(const fs::path& folder)> rewrite;
        mode_t mode_after;
    };
    const std::vector<Case> cases = {
        {"the installation record", "installation.quilm", 0600,
         [](const fs::path& folder) {
             return config::Installation{"zerithmain", "1.7"}.save_to_dir(folder).has_value();
         },
         0600},
        // The fix carries the bits of its source ("!fixes/system.cfg", 0640), the owner of the file it replaces.
        {"the client settings fix", "system.cfg", 0600,
         [](const fs::path& folder) { return game_launcher::fix_flicker(folder.string()).has_value(); }, 0640},
        {"the launcher's own program", "quillmar-zerith-launcher", 0750,
         [](const fs::path& folder) {
             return updater::replace_executable(folder / "quillmar-zerith-launcher", "new program").has_value();
         },
         0750},
        // The new bytes never become a set-user-ID program: only the nine permission bits are kept.
        {"a file with special bits", "tool", 04750,
         [](const fs::path& folder) { return replace_file_contents(folder / "tool", "new bytes").has_value(); }, 0750},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir.path() / "game";
        fs::create_directories(folder / "!fixes");
        ASSERT_EQ(::chown(folder.c_str(), OtherUser, OtherGroup), 0);
        make_file(folder / c.name, "old bytes", c.old_mode, OtherUser, OtherGroup);
        make_file(folder / "!fixes" / "system.cfg", "fixed settings", 0640, OtherUser, OtherGroup);

        ASSERT_TRUE(c.rewrite(folder)) << c.what;
        EXPECT_NE(test::read_file(folder / c.name), "old bytes") << c.what;
        EXPECT_EQ(status_of(folder / c.name), (Status{OtherUser, OtherGroup, c.mode_after})) << c.what;
        // Nothing of the rewrite is left beside the file.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"!fixes", c.name})) << c.what;
    }
}

// A player rewriting a file that a root run left behind cannot give it back to root: the rewrite still goes through
// and the file becomes the player's, with the mode it had.
TEST(RewrittenFiles, ARewriteByAnotherUserMakesTheFileTheirs) {
    test::TempHome home;
    const fs::path game = home.home() / "game";
    fs::create_directories(game / "!fixes");
    test::write_file(game / "!fixes" / "system.cfg", "fixed settings");
    test::write_file(game / "system.cfg", "root's settings");
    ::chmod((game / "!fixes" / "system.cfg").c_str(), 0644);
    ::chmod((game / "system.cfg").c_str(), 0644);
    ::chown(game.c_str(), OtherUser, OtherGroup);
    auto answer = test::run_launcher_invoke_as_another_user(home, "fix_flicker", {{"installDir", game.string()}}, "");
    if (!answer)
        return;  // skipped
    ASSERT_TRUE(answer->answered) << answer->err;
    EXPECT_EQ(answer->out, "null\n") << answer->err;
    EXPECT_EQ(test::read_file(game / "system.cfg"), "fixed settings");
    EXPECT_EQ(status_of(game / "system.cfg"), (Status{OtherUser, OtherGroup, 0644}));
}

// A launcher run as root copies files that the player put in their folders: a set-user-ID program among them (a
// player's own, or a hard link to root's) must come out as a plain program, not as root's set-user-ID one.
TEST(CopiesOfAPlayersFiles, TakeOnlyTheNinePermissionBitsOfTheirSource) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a copy made by root of another user's file needs root";
    constexpr std::time_t PackageTime = 1'741'944'605;
    struct Case {
        const char* what;
        const char* source;  // in the player's folder
        // Has the launcher copy the source; answers where the copy is.
        std::function<fs::path(const fs::path& folder)> copy;
    };
    const std::vector<Case> cases = {
        {"a switch to Russian", "!LANG_RUS/ENU/strings.dat",
         [](const fs::path& folder) {
             test::write_file(folder / "L10N" / "ENU" / "strings.dat", "english");
             test::configure_game({.application_id = "zerithmain", .install_dir = folder.native(), .language = "enu"});
             EXPECT_TRUE(game_launcher::set_language("rus", "zerith", nullptr));
             EXPECT_TRUE(test::only_language_folders_left(folder));
             return folder / "L10N" / "ENU" / "strings.dat";
         }},
        {"the client fix into a folder without system.cfg", "!fixes/system.cfg",
         [](const fs::path& folder) {
             EXPECT_TRUE(game_launcher::fix_flicker(folder.string()));
             return folder / "system.cfg";
         }},
        {"a diagnostics package of the player's log folder", "zerith_launcher.log",
         [](const fs::path& folder) {
             const logger::LogCollector collector{std::make_shared<test::FakeShell>(folder), folder};
             // A zip that fails keeps the package's folder, and the copies in it, for a look.
             EXPECT_FALSE(logger::prepare_diagnostics_package(
                 collector, {.zip_program = "false",
                             .clock = [] { return PackageTime; },
                             .system_report = [] { return std::string{"report\n"}; }}));
             return folder / ("diagnostics_" + format_local_time(PackageTime, "%Y%m%d_%H%M%S")) / "zerith_launcher.log";
         }},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        config::reset_config_cache_for_tests();
        const fs::path folder = home.home() / "player";
        const fs::path source = folder / c.source;
        make_file(source, "a program of the player's", 06755, OtherUser, OtherGroup);
        for (fs::path dir = source.parent_path(); dir != home.home(); dir = dir.parent_path())
            ASSERT_EQ(::chown(dir.c_str(), OtherUser, OtherGroup), 0) << dir;

        const fs::path copy = c.copy(folder);
        EXPECT_EQ(test::read_file(copy), "a program of the player's") << c.what;
        EXPECT_EQ(status_of(copy), (Status{0, 0, 0755})) << c.what;
        config::reset_config_cache_for_tests();
    }
}

}  // namespace
}  // namespace qm
