// An installation folder on a small tmpfs that cannot hold the game: the file that does not fit
// fails with the system's "no space" text naming its path, the run says so, and no version is
// recorded.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>

#include "download/install_fixture.hpp"
#include "util/os_error.hpp"

namespace qm::download {
namespace {

using ::testing::HasSubstr;

// Mounts a 256 KiB tmpfs over the installation folder for one download, then checks the summary,
// error event, toast, record and leftover files against each other. The base fixture is set up
// first, because the mount needs its folder to exist, and torn down last, after the mount is gone.
// mounted_ carries the result of the mount from SetUp to TearDown.
class FullDisk : public InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        if (::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                         << "); the full-disk test needs root";
        mounted_ = true;
    }
    void TearDown() override {
        // TearDown also runs after a skip, when there is nothing to unmount. MNT_DETACH detaches
        // the mount even if a file in it is still open.
        if (mounted_)
            ::umount2(folder().c_str(), MNT_DETACH);
        InstallFixture::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(FullDisk, TheFileThatDoesNotFitFailsAndNoVersionIsRecorded) {
    test::Game game = test::Game::generate(4, 4096, 3);
    // 1 MiB is four times the 256 KiB mount, so this file cannot fit even alone.
    game.files[2].content.assign(1024 * 1024, 'z');
    game.files[2].game_path = "data/big.pak";
    api_.serve_game("zerith", game);

    ASSERT_EQ(call("download_logic"), app::Json(nullptr));

    const std::string big = (folder() / "data/big.pak").string();
    const auto summary = nlohmann::json::parse(payloads("downloadSummaryEvent").back());
    // A lower bound, since a small file written while the disk is full can fail too.
    EXPECT_GE(summary["failed_files"].get<int>(), 1);
    EXPECT_EQ(summary["remaining_files"], 0);
    bool named = false;
    // The reason names the ".part" path, where the bytes are written.
    for (const auto& r : summary["error_reasons"])
        named = named || r["reason"] == "Failed to write to '" + big + ".part' (" + os_error_text(ENOSPC) + ")";
    EXPECT_TRUE(named) << summary.dump();

    EXPECT_THAT(payloads("downloadError").back(), HasSubstr("The disk is full"));
    const auto toast = nlohmann::json::parse(shell_->events_named("show_notification").back().payload);
    EXPECT_EQ(toast["title"], "Download completed with errors");
    EXPECT_THAT(toast["message"].get<std::string>(), HasSubstr("No space left on device"));

    EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(big));
    EXPECT_FALSE(std::filesystem::exists(big + ".part"));
    EXPECT_FALSE(installation_state("zerith"));
}

}  // namespace
}  // namespace qm::download
