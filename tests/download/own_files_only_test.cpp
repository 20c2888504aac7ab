// A repair removes what its own game does not ship, and nothing else: another game installed in a sub-folder of its
// folder, and the folders where World of Warcraft keeps the player's settings, add-ons, screenshots and logs, stay as
// they were. Through the install command against the fake launcher API.
#include <map>

#include <gmock/gmock.h>

#include "api/log_capture.hpp"
#include "download/install_fixture.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using app::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class OwnFilesOnly : public InstallFixture {
protected:
    // Every entry below `dir`, relative: files with their content, folders with a trailing "/".
    static std::map<std::string, std::string> tree(const fs::path& dir) {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(dir).string();
            if (it->is_directory())
                out[rel + "/"] = "";
            else
                out[rel] = test::read_file(it->path());
        }
        return out;
    }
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
    const auto classic_before = tree(classic);
    // Legacy's own leftovers; a name that merely ends as the record's marks no installation.
    test::write_file(folder() / "data" / "stale.bin", "old");
    test::write_file(folder() / "backup" / "backup_installation.quilm", "not a record");
    test::write_file(folder() / "backup" / "stale.txt", "old");
    fs::create_directories(folder() / "Empty");

    {
        test::LogCapture logs;
        ASSERT_EQ(call("download_logic"), Json(nullptr));
        EXPECT_EQ(tree(classic), classic_before);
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
    EXPECT_EQ(tree(classic),
              (std::map<std::string, std::string>{{"installation.quilm", classic_before.at("installation.quilm")},
                                                  {"own.bin", legacy.files[5].content}}));
    EXPECT_THAT(logs.matching(" alone: "), IsEmpty());
}

}  // namespace
}  // namespace qm::download
