// The install command in one process, meeting a file of another kind where it writes its own: under the
// write-permission probe's name in the game folder, and as the event journal. The command answers, the game is no
// longer marked as downloading, and the next download, of another game, installs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "api/log_capture.hpp"
#include "app/commands.hpp"
#include "download/install_fixture.hpp"
#include "support/eventually.hpp"
#include "util/fd.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using app::Json;

struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string text;  // as a writer that follows no link names it
};

std::vector<Kind> kinds() {
    return {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "not a regular file (a named pipe)"},
        {"character device", [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0); },
         "not a regular file (a character device)"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file (a symbolic link)"},
    };
}

class SpecialFilesInstall : public InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        wow_game_ = test::Game::generate(5);
        api_.serve_game("wow", wow_game_);
    }

    fs::path wow_folder() const { return home_.home() / "games" / "wow"; }

    // Runs the command; should it never answer (a blocking open of a named pipe), the pipe gets a reader so that the
    // command can end before the test does.
    app::CommandResult call_unblocking(const std::string& name, const Json& args, const fs::path& pipe) {
        try {
            return call(name, args);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
            readers_.emplace_back(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            return std::unexpected(Json("never answered"));
        }
    }

    // Another game installs: nothing is left marked as downloading.
    void expect_another_game_installs() {
        fs::remove_all(wow_folder());
        fs::create_directories(wow_folder());
        {
            std::lock_guard lock{config::config_update_lock()};
            auto c = config::get_config_cached();
            c.set_install_dir_for_application("wow", wow_folder().string());
            config::save_config(c);
        }
        EXPECT_EQ(call("download_logic", {{"gameId", "wow"}}), app::CommandResult{Json(nullptr)});
        for (const auto& f : wow_game_.files) {
            ASSERT_TRUE(fs::exists(wow_folder() / f.game_path)) << f.game_path;
            EXPECT_EQ(test::read_file(wow_folder() / f.game_path), f.content);
        }
        EXPECT_TRUE(test::eventually([] { return !active_download_game_id(); }));
    }

    test::Game wow_game_;
    std::vector<UniqueFd> readers_;
};

TEST_F(SpecialFilesInstall, AProbeNameOfAnotherKindRefusesTheFolderAndReleasesTheGame) {
    const fs::path probe = folder() / ".permission_test_file";
    test::LogCapture log;
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        fs::remove(probe);
        kind.make(probe);
        const auto status_checks = api_.requests_to("/status").size();

        EXPECT_EQ(call_unblocking("download_logic", {{"gameId", "zerith"}}, probe),
                  app::CommandResult{std::unexpected(
                      Json{{"PermissionError", "No write permissions for installation directory: " + folder().string() +
                                                   ". Please choose a directory with write permissions."}})});
        EXPECT_EQ(log.matching("[app_lib::util][ERROR] Cannot write to directory " + folder().string() + ": \"" +
                               probe.string() + "\": " + kind.text)
                      .size(),
                  1u)
            << log.all();
        // The entry is left as it was, and the install went no further.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(probe)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(probe)));
        EXPECT_EQ(api_.requests_to("/status").size(), status_checks);
        EXPECT_TRUE(test::eventually([] { return !installation_state("zerith"); }));

        expect_another_game_installs();
    }
}

TEST_F(SpecialFilesInstall, AJournalOfAnotherKindIsSkippedWithOneWarning) {
    const fs::path journal_file = home_.log_dir() / "event_log.jsonl";
    ASSERT_EQ(::mkfifo(journal_file.c_str(), 0644), 0);
    test::LogCapture log;
    serve(test::Game::generate(4));

    ASSERT_EQ(call_unblocking("download_logic", {{"gameId", "zerith"}}, journal_file),
              app::CommandResult{Json(nullptr)});
    expect_installed(game_);
    EXPECT_EQ(log.matching("Skipping the journal file").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("[app_lib::logger][WARN] Skipping the journal file \"" + journal_file.string() +
                           "\": not a regular file (a named pipe)")
                  .size(),
              1u);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(journal_file)));

    expect_another_game_installs();

    // Once the journal is a file again it takes the lines, and a later pipe is named again.
    fs::remove(journal_file);
    expect_another_game_installs();
    EXPECT_FALSE(journal("download_start").empty());
    fs::remove(journal_file);
    ASSERT_EQ(::mkfifo(journal_file.c_str(), 0644), 0);
    expect_another_game_installs();
    EXPECT_EQ(log.matching("Skipping the journal file").size(), 2u) << log.all();
}

}  // namespace
}  // namespace qm::download
