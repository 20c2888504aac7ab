// A Download run as root (sudo, or a launcher started from a root shell) in a player's game folder: a repair, an
// update or a first install.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "download/install_fixture.hpp"
#include "download_framework/file_download.hpp"

namespace qm::download {
namespace {

using app::Json;

namespace fs = std::filesystem;

constexpr uid_t Player = 65534;
constexpr gid_t PlayersGroup = 65534;

// The process acts as the player until the guard goes: every thread of it, as glibc changes the ids of all of them.
// The saved user stays root's, so that root comes back.
class AsThePlayer {
public:
    AsThePlayer() : groups_(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0))) {
        groups_.resize(
            static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups_.size()), groups_.data()), 0)));
        EXPECT_EQ(::setgroups(0, nullptr), 0);
        EXPECT_EQ(::setegid(PlayersGroup), 0);
        EXPECT_EQ(::seteuid(Player), 0);
    }
    ~AsThePlayer() {
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
        EXPECT_EQ(::setgroups(groups_.size(), groups_.data()), 0);
    }
    AsThePlayer(const AsThePlayer&) = delete;
    AsThePlayer& operator=(const AsThePlayer&) = delete;

private:
    std::vector<gid_t> groups_;
};

// `top` and everything below it, never through a link, given to the player.
void give_to_the_player(const fs::path& top) {
    ASSERT_EQ(::lchown(top.c_str(), Player, PlayersGroup), 0) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), Player, PlayersGroup), 0) << entry.path();
}

// Every entry of `top`, itself too, is the player's, with neither a set-user-ID nor a set-group-ID bit. Answers the
// others, with their owner, group and mode.
std::vector<std::string> not_the_players(const fs::path& top) {
    std::vector<fs::path> entries{top};
    for (const auto& entry : fs::recursive_directory_iterator(top))
        entries.push_back(entry.path());
    std::vector<std::string> out;
    for (const auto& path : entries) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != Player || st.st_gid != PlayersGroup ||
            (st.st_mode & (S_ISUID | S_ISGID)) != 0)
            out.push_back(fmt::format("{} {}:{} {:o}", path.lexically_relative(top).string(), st.st_uid, st.st_gid,
                                      st.st_mode & 07777));
    }
    return out;
}

// Zerith Classic with files in folders of several levels, one with a space in its name, and its language folders.
test::Game classic_with_deep_folders() {
    test::Game game;
    game.version = "1.0.0";
    const char* paths[] = {"bin/game.bin",           "data/top.dat",           "data/sub 3/f0.dat",
                           "data/sub 3/deep/f1.dat", "data/sub 3/deep/f2.dat", "l10n/ENG/text_0.txt",
                           "l10n/ENG/text_1.txt",    "l10n/RUS/text_0.txt",    "l10n/RUS/text_1.txt"};
    for (int n = 0; const char* path : paths) {
        game.files.push_back(
            {path, fmt::format("{} of version 1.0.0\n", path), fmt::format("{:08x}-0000-4000-8000-000000000000", ++n)});
    }
    return game;
}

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

// A Download run as root in the player's folder gives what it adds, the files, the folders on their way and a new
// record, to the player: their own next Download must be able to write there.
class AddedAsRoot : public RepairAsRoot {
protected:
    void SetUp() override {
        RepairAsRoot::SetUp();
        if (IsSkipped())
            return;
        config::reset_config_cache_for_tests();
        config::Config c;
        c.install_dirs["zerith_classic"] = folder().string();
        config::save_config(c);
        game_ = classic_with_deep_folders();
        api_.serve_game("zerith_classic", game_);
    }

    app::CommandResult download() { return call("download_logic", {{"gameId", "zerith_classic"}}); }

    // What the Download reads and writes below HOME is the player's, and so is the way to the game folder; the game
    // folder is left as it is.
    void hand_home_to_the_player() {
        ASSERT_EQ(::chown(home_.home().c_str(), Player, PlayersGroup), 0);
        for (auto it = fs::recursive_directory_iterator(home_.home()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == folder()) {
                it.disable_recursion_pending();
                continue;
            }
            ASSERT_EQ(::lchown(it->path().c_str(), Player, PlayersGroup), 0) << it->path();
        }
    }
};

// Installed once by the player, then missing a folder with folders and files in it, and one language file: the repair
// run as root puts them back as the player's, and the player's own Download after it rewrites a file they changed.
TEST_F(AddedAsRoot, ARepairGivesWhatItPutsBackToThePlayerWhoseNextDownloadCompletes) {
    game_.write_to(folder());
    ASSERT_TRUE((config::Installation{"zerith_classic", "1.0.0"}.save_to_dir(folder())));
    give_to_the_player(folder());
    fs::remove_all(folder() / "data/sub 3");
    fs::remove(folder() / "l10n/RUS/text_1.txt");

    ASSERT_EQ(download(), Json(nullptr));
    expect_installed(game_);
    EXPECT_THAT(not_the_players(folder()), ::testing::IsEmpty());

    hand_home_to_the_player();
    {
        AsThePlayer player;
        for (const char* changed : {"data/sub 3/deep/f1.dat", "l10n/RUS/text_1.txt"}) {
            std::ofstream out{folder() / changed, std::ios::app};
            out << "changed by the game";
            EXPECT_TRUE(out.flush()) << changed;
        }
        EXPECT_EQ(download(), Json(nullptr));
    }
    expect_installed(game_);
    EXPECT_THAT(not_the_players(folder()), ::testing::IsEmpty());
}

// A first install as root into the player's empty folder.
TEST_F(AddedAsRoot, AFirstInstallGivesEverythingToThePlayer) {
    ASSERT_EQ(::chown(folder().c_str(), Player, PlayersGroup), 0);
    ASSERT_EQ(download(), Json(nullptr));
    expect_installed(game_);
    EXPECT_THAT(not_the_players(folder()), ::testing::IsEmpty());
}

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
