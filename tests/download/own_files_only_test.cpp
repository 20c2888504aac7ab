// A repair removes what its own game does not ship, and nothing else: another game installed in a sub-folder of its
// folder, and the folders where World of Warcraft keeps the player's settings, add-ons, screenshots and logs, stay as
// they were. Through the install command against the fake launcher API.
#include <map>

#include <gmock/gmock.h>

#include "api/log_capture.hpp"
#include "download/install_fixture.hpp"
#include "support/file_tree.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using app::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class OwnFilesOnly : public InstallFixture {
protected:
    static std::string left_alone_line(const fs::path& dir) {
        return "[app_lib::download][INFO] [Download][Op:CheckExistingFiles] Leaving " + dir.string() +
               " alone: it holds another installation";
    }
};

TEST_F(OwnFilesOnly, ALegacyRepairLeavesClassicInstalledInASubFolder) {
    auto legacy = test::Game::generate(6, 300);
    serve(legacy);
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    ASSERT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));

    // Classic in classic/, with its record, an empty folder and a download of its own half done.
    const fs::path classic = folder() / "classic";
    test::Game::generate(5, 200, 7).write_to(classic);
    ASSERT_TRUE((config::Installation{"zerith_classic", "2.0.0"}.save_to_dir(classic)));
    fs::create_directories(classic / "UserData" / "Macros");
    test::write_file(classic / "data" / "next.bin.part", "half");
    const auto classic_before = test::file_tree(classic);
    // Legacy's own leftovers; a name that merely ends as the record's marks no installation.
    test::write_file(folder() / "data" / "stale.bin", "old");
    test::write_file(folder() / "backup" / "backup_installation.quilm", "not a record");
    test::write_file(folder() / "backup" / "stale.txt", "old");
    fs::create_directories(folder() / "Empty");

    {
        test::LogCapture logs;
        ASSERT_EQ(call("download_logic"), Json(nullptr));
        EXPECT_EQ(test::file_tree(classic), classic_before);
        EXPECT_EQ(config::Installation::read_from_file(classic), (config::Installation{"zerith_classic", "2.0.0"}));
        for (const char* gone : {"data/stale.bin", "backup/stale.txt", "Empty"})
            EXPECT_FALSE(fs::exists(folder() / gone)) << gone;
        EXPECT_TRUE(fs::exists(folder() / "backup" / "backup_installation.quilm"));
        expect_installed(game_);
        EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
        EXPECT_THAT(logs.matching(" alone: "), ElementsAre(left_alone_line(classic)));
        // Legacy's six files, its record, the stale file, the two in backup/ and the run's two lock files: nothing of
        // Classic's is counted.
        EXPECT_THAT(logs.all(), HasSubstr("Found 12 existing files in installation dir"));
        EXPECT_THAT(logs.all(), HasSubstr("Analysis complete: 2 files to remove, 0 files to download, 6 files to "
                                          "skip, 0 ignored"));
    }

    // A manifest that puts a file below classic/ makes it Legacy's own folder, whose record is stale: it is
    // compared as any other, and only the record stays of what the manifest does not list.
    legacy.files[5].game_path = "classic/own.bin";
    serve(legacy);
    test::LogCapture logs;
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    expect_installed(game_);
    EXPECT_EQ(test::file_tree(classic),
              (std::map<std::string, std::string>{{"installation.quilm", classic_before.at("installation.quilm")},
                                                  {"own.bin", "file: " + legacy.files[5].content}}));
    EXPECT_THAT(logs.matching(" alone: "), IsEmpty());
}

TEST_F(OwnFilesOnly, AWowRepairKeepsThePlayersFolders) {
    const fs::path wow = home_.home() / "games" / "wow";
    fs::create_directories(wow);
    {
        std::lock_guard lock{config::config_update_lock()};
        auto c = config::get_config_cached();
        c.set_install_dir_for_application("wow", wow.string());
        config::save_config(c);
    }
    auto game = test::Game::generate(5, 300);
    // The game's own file below a player folder is compared and fetched as any other.
    game.files[0].game_path = "Interface/AddOns/Blizzard_Shipped/Blizzard_Shipped.toc";
    api_.serve_game("wow", game);
    ASSERT_EQ(call("download_logic", {{"gameId", "wow"}}), Json(nullptr));
    ASSERT_EQ(config::Installation::read_from_file(wow), (config::Installation{"wow", "1.0.0"}));

    const std::vector<std::string> player_files = {
        "WTF/Config.wtf",
        "WTF/Account/PLAYER/SavedVariables/Details.lua",
        "WTF/Account/PLAYER/macros-cache.txt",
        "Interface/AddOns/Details/Details.toc",
        "Interface/AddOns/Details/core/util.lua",
        "Screenshots/WoWScrnShot_010125_201500.jpg",
        "Logs/WoWCombatLog.txt",
        "Errors/crash-2025-01-01.txt",
        "_classic_/wtf/Account/PLAYER/SavedVariables/Questie.lua",
        "_classic_/INTERFACE/addons/Questie/Questie.toc",
    };
    for (const auto& p : player_files)
        test::write_file(wow / p, p);
    const std::vector<std::string> player_folders = {"Interface/AddOns/Unpacked", "Logs/Archive",
                                                     "WTF/Account/OTHER/SavedVariables"};
    for (const auto& d : player_folders)
        fs::create_directories(wow / d);
    test::write_file(wow / "Data" / "stale.idx", "old");
    test::write_file(wow / "Interface" / "FrameXML" / "stale.lua", "old");
    fs::resize_file(wow / game.files[0].game_path, 10);

    test::LogCapture logs;
    ASSERT_EQ(call("download_logic", {{"gameId", "wow"}}), Json(nullptr));
    for (const auto& p : player_files) {
        ASSERT_TRUE(fs::exists(wow / p)) << p;
        EXPECT_EQ(test::read_file(wow / p), p);
    }
    for (const auto& d : player_folders)
        EXPECT_TRUE(fs::is_directory(wow / d)) << d;
    EXPECT_FALSE(fs::exists(wow / "Data"));
    EXPECT_FALSE(fs::exists(wow / "Interface" / "FrameXML"));
    for (const auto& f : game.files)
        EXPECT_EQ(test::read_file(wow / f.game_path), f.content) << f.game_path;
    EXPECT_THAT(logs.matching("player files"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:DiffFiles] Keeping 10 player files not in "
                            "manifest"));
    EXPECT_THAT(logs.all(), HasSubstr("Analysis complete: 2 files to remove, 1 files to download, 4 files to skip, "
                                      "0 ignored"));
}

}  // namespace
}  // namespace qm::download
