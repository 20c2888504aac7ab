// A repair run as root (sudo, or a launcher started from a root shell) in a player's game folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "download/install_fixture.hpp"
#include "download_framework/file_download.hpp"

namespace qm::download {
namespace {

using app::Json;

constexpr uid_t Player = 65534;
constexpr gid_t PlayersGroup = 65534;

class RepairAsRoot : public InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "a repair as root needs root";
    }

    // The player's folder at version 1.0 of a game that the server has at 1.2.0, with a game file of the player's
    // (mode 0640) that the repair replaces: its size differs. Answers that file.
    std::filesystem::path players_folder_with_a_damaged_file() {
        auto game = test::Game::generate(4, 500);
        game.version = "1.2.0";
        serve(game);
        EXPECT_TRUE((config::Installation{"zerithmain", "1.0"}.save_to_dir(folder())));
        EXPECT_EQ(::chown(folder().c_str(), Player, PlayersGroup), 0);
        game.write_to(folder());
        const auto replaced = folder() / game.files[0].game_path;
        { std::ofstream{replaced, std::ios::trunc} << "damaged"; }
        EXPECT_EQ(::chown(replaced.c_str(), Player, PlayersGroup), 0);
        EXPECT_EQ(::chmod(replaced.c_str(), 0640), 0);
        return replaced;
    }
};

// The player's next download reads the record again, and the game writes its own files: both must still be theirs,
// with their modes.
TEST_F(RepairAsRoot, LeavesThePlayersRecordAndFilesWithTheirOwnerGroupAndMode) {
    const auto replaced = players_folder_with_a_damaged_file();
    const auto record_path = folder() / "installation.quilm";
    ASSERT_EQ(::chown(record_path.c_str(), Player, PlayersGroup), 0);
    ASSERT_EQ(::chmod(record_path.c_str(), 0600), 0);
    // One the repair keeps.
    const auto kept = folder() / game_.files[1].game_path;
    ASSERT_EQ(::chown(kept.c_str(), Player, PlayersGroup), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);

    ASSERT_EQ(call("download_logic", {{"gameId", "zerith"}}), Json(nullptr));
    expect_installed(game_);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.2.0"}));
    struct stat st {};
    ASSERT_EQ(::stat(record_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, Player);
    EXPECT_EQ(st.st_gid, PlayersGroup);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& path : {replaced, kept}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, Player) << path;
        EXPECT_EQ(st.st_gid, PlayersGroup) << path;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    }
}

// The player owns the folder, so they may rename any file over a game file's temporary file once it has been checked
// (a hard link to a file of root's, where the system lets them link it). The repair must change nothing of that file:
// the owner and mode it gives are given to the file it wrote, through its own descriptor.
TEST_F(RepairAsRoot, AFileRenamedOverATemporaryFileKeepsItsOwnerGroupModeAndBytes) {
    const auto replaced = players_folder_with_a_damaged_file();
    // Root's, beside the game folder on the same drive.
    const auto roots = home_.home() / "roots-file";
    { std::ofstream{roots} << "root's bytes"; }
    ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);

    const std::string swapped_name = "/" + replaced.filename().string() + ".part";
    std::atomic<int> swaps{0};
    download_framework::set_before_finalize_hook_for_tests([&](const std::string& temp) {
        if (!temp.ends_with(swapped_name) || swaps.fetch_add(1) != 0)
            return;
        const std::string link = temp + ".link";
        EXPECT_EQ(::link(roots.c_str(), link.c_str()), 0);
        EXPECT_EQ(::rename(link.c_str(), temp.c_str()), 0);
    });
    struct HookReset {
        ~HookReset() { download_framework::set_before_finalize_hook_for_tests({}); }
    } hook_reset;

    (void)call("download_logic", {{"gameId", "zerith"}});
    EXPECT_EQ(swaps.load(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(test::read_file(roots), "root's bytes");
}

}  // namespace
}  // namespace qm::download
