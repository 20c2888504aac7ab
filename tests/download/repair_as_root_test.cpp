// A repair run as root (sudo, or a launcher started from a root shell) in a player's game folder.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "download/install_fixture.hpp"

namespace qm::download {
namespace {

using app::Json;

class RepairAsRoot : public InstallFixture {};

// The player's next download reads the record again, and the game writes its own files: both must still be theirs,
// with their modes.
TEST_F(RepairAsRoot, LeavesThePlayersRecordAndFilesWithTheirOwnerGroupAndMode) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a repair as root needs root";
    auto game = test::Game::generate(4, 500);
    game.version = "1.2.0";
    serve(game);
    ASSERT_TRUE((config::Installation{"zerithmain", "1.0"}.save_to_dir(folder())));
    const auto record_path = folder() / "installation.quilm";
    constexpr uid_t Player = 65534;
    constexpr gid_t PlayersGroup = 65534;
    ASSERT_EQ(::chown(folder().c_str(), Player, PlayersGroup), 0);
    ASSERT_EQ(::chown(record_path.c_str(), Player, PlayersGroup), 0);
    ASSERT_EQ(::chmod(record_path.c_str(), 0600), 0);
    // A game file of the player's that the repair replaces (its size differs), and one it keeps.
    game.write_to(folder());
    const auto replaced = folder() / game.files[0].game_path;
    const auto kept = folder() / game.files[1].game_path;
    { std::ofstream{replaced, std::ios::trunc} << "damaged"; }
    for (const auto& path : {replaced, kept}) {
        ASSERT_EQ(::chown(path.c_str(), Player, PlayersGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }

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

}  // namespace
}  // namespace qm::download
