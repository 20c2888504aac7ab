// Two launchers download into one game folder, each a launcher-invoke process (the real dispatcher) on the same
// settings file, against the fake launcher API: the second is refused at once, touches nothing of the folder, and the
// first ends with the game whole. A folder the player cannot write cannot hold the lock: the download goes on without
// it, says so once, and the permission test refuses it as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "app/commands.hpp"
#include "config/installation.hpp"
#include "download/download_lock.hpp"
#include "fixtures/fake_api.hpp"
#include "support/eventually.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using app::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t FileBytes = 4096;

class DownloadLockAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        game_ = home_.home() / "games" / "zerith";
        fs::create_directories(game_);
        files_ = Game::generate(6, FileBytes);
        api_.serve_game("zerith", files_);
        write_file(home_.config_home() / "QuillMar Launcher" / "config.toml",
                   "[install_dirs]\nzerithmain = " + Json(game_.string()).dump() + "\n");
    }

    std::future<InvokeAnswer> start_download() {
        return std::async(std::launch::async, [this] { return download(); });
    }
    InvokeAnswer download() {
        return run_launcher_invoke("download_logic", {{"gameId", "zerith"}}, api_.url(), {}, SafetyLimit,
                                   {"--no-fixed-pauses", "--page-ready"});
    }

    // Every file and folder below the game folder with its size (folders: -1).
    std::map<std::string, std::intmax_t> tree() const {
        std::map<std::string, std::intmax_t> out;
        for (auto it = fs::recursive_directory_iterator(game_); it != fs::recursive_directory_iterator(); ++it)
            out[it->path().lexically_relative(game_).string()] =
                it->is_directory() ? -1 : static_cast<std::intmax_t>(it->file_size());
        return out;
    }

    // The game as the manifest has it, its record with the manifest's version, and nothing else.
    void expect_complete() const {
        std::map<std::string, std::intmax_t> expected;
        for (const auto& f : files_.files) {
            EXPECT_EQ(read_file(game_ / f.game_path), f.content) << f.game_path;
            expected[f.game_path] = static_cast<std::intmax_t>(f.content.size());
            for (fs::path up = fs::path{f.game_path}.parent_path(); !up.empty(); up = up.parent_path())
                expected[up.string()] = -1;
        }
        expected[std::string{config::InstallationFileName}] =
            static_cast<std::intmax_t>(fs::file_size(game_ / config::InstallationFileName));
        EXPECT_EQ(tree(), expected);
        EXPECT_EQ(config::Installation::read_from_file(game_.string()),
                  (config::Installation{"zerithmain", files_.version.get<std::string>()}));
    }

    TempHome home_;
    FakeApi api_;
    Game files_;
    fs::path game_;
};

// The titles of the notifications a launcher-invoke process showed.
std::vector<std::string> notification_titles(const std::string& err) {
    std::vector<std::string> out;
    const std::string mark = "event show_notification ";
    for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
        const auto end = err.find('\n', at);
        out.push_back(Json::parse(err.substr(at + mark.size(), end - at - mark.size()))["title"]);
    }
    return out;
}

TEST_F(DownloadLockAcrossProcesses, ASecondLauncherIsRefusedAtOnceAndTheFirstEndsComplete) {
    // Every file stops halfway until the test lets the first launcher go on: its temporary files stand in the folder,
    // which is what a second download's check would have deleted as not in the manifest.
    for (const auto& f : files_.files) {
        Reply held = Reply::bytes(f.content);
        held.hold_after = FileBytes / 2;
        held.hold_gate = "first";
        api_.script_file(f.uuid, {held});
    }
    auto first = start_download();
    ASSERT_EQ(api_.wait_at_gate("first", files_.files.size()), files_.files.size());
    ASSERT_TRUE(eventually([&] {
        std::size_t halfway = 0;
        for (const auto& [path, size] : tree())
            halfway += path.ends_with(".part") && size == FileBytes / 2 ? 1 : 0;
        return halfway == files_.files.size();
    }));
    const auto before = tree();
    EXPECT_TRUE(before.contains(std::string{download::DownloadLockName}));

    const InvokeAnswer second = download();
    EXPECT_EQ(second.out,
              Json({{"IoError", "Another launcher is already downloading into " + game_.string()}}).dump() + "\n")
        << second.err;
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(api_.requests_to("/status").size(), 1u);  // the first launcher's
    // Its page goes back to not downloading and is told why, and of nothing else.
    EXPECT_THAT(second.err, HasSubstr(R"(event installationFileInputState {"gameId":"zerith","state":false})"));
    EXPECT_THAT(notification_titles(second.err), ElementsAre("Download Already Running"));
    EXPECT_THAT(second.err, Not(HasSubstr("without its lock")));

    api_.open_gate("first");
    const InvokeAnswer done = first.get();
    EXPECT_EQ(done.out, "null\n") << done.err;
    EXPECT_THAT(notification_titles(done.err), ElementsAre("Download complete"));
    expect_complete();

    // Once the first has ended the folder is free: a repair runs.
    api_.clear_scripts();
    fs::remove(game_ / files_.files[2].game_path);
    const InvokeAnswer repair = download();
    EXPECT_EQ(repair.out, "null\n") << repair.err;
    EXPECT_THAT(notification_titles(repair.err), ElementsAre("Download complete"));
    expect_complete();
}

TEST_F(DownloadLockAcrossProcesses, AFolderThePlayerCannotWriteGoesOnWithoutTheLock) {
    // The other user reads the settings and writes its log folder, but not the game folder.
    const auto r = run_launcher_invoke_as_another_user(home_, "download_logic", {{"gameId", "zerith"}}, api_.url());
    if (!r)
        return;  // skipped
    EXPECT_EQ(r->out, Json({{"PermissionError", "No write permissions for installation directory: " + game_.string() +
                                                    ". Please choose a directory with write permissions."}})
                              .dump() +
                          "\n")
        << r->err;
    std::size_t warnings = 0;
    for (auto at = r->err.find("without its lock"); at != std::string::npos;
         at = r->err.find("without its lock", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << r->err;
    EXPECT_THAT(r->err, HasSubstr("[WARN] [Download][Op:InitiateDownload] Downloading into " + game_.string() +
                                  " without its lock: Permission denied (os error 13)"));
    EXPECT_TRUE(tree().empty());
}

}  // namespace
}  // namespace qm::test
