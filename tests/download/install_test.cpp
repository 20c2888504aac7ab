// The install command, the download run and the control commands through the real dispatcher,
// against the fake launcher API, in a temporary HOME with a configuration.
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "api/log_capture.hpp"
#include "app/commands.hpp"
#include "download/download_lock.hpp"
#include "download/install_fixture.hpp"
#include "game/language_lock.hpp"
#include "support/eventually.hpp"
#include "support/file_lease.hpp"
#include "support/timing.hpp"

namespace qm::download {
namespace {

using app::Json;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class InstallCommand : public InstallFixture {
protected:
    Json rejection(const app::CommandResult& r) const { return r ? Json("resolved") : r.error(); }
    nlohmann::json last_summary() const {
        auto all = payloads("downloadSummaryEvent");
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
    }
    // Failure exits reset the state in the background: waits for it.
    void expect_state_reset() const {
        EXPECT_TRUE(test::eventually([&] { return !installation_state("zerith"); }));
        EXPECT_EQ(installation_state_value("zerith"), 0);
    }
};

TEST(RunFigures, UnfinishedFilesAreNeverCountedAsCompleted) {
    struct Case {
        const char* what;
        std::uint64_t kept, session, downloaded, given_up;
        bool cancelled;
        std::uint64_t total, completed, failed, remaining;
        float overall;
        std::uint64_t not_in_place = 0;  // counted in place, not found at the end
    };
    const Case cases[] = {
        {"all done", 2, 3, 3, 0, false, 5, 5, 0, 0, 100.0F},
        {"nothing to do", 0, 0, 0, 0, false, 0, 0, 0, 0, 100.0F},
        {"one given up", 0, 3, 2, 1, false, 3, 2, 1, 0, 100.0F},
        {"one given up beside kept files", 1, 3, 2, 1, false, 4, 3, 1, 0, 100.0F},
        {"cancelled halfway", 0, 4, 2, 0, true, 4, 2, 0, 2, 50.0F},
        {"cancelled with a failure", 0, 4, 1, 1, true, 4, 1, 1, 2, 50.0F},
        {"workers stopped early", 0, 4, 1, 0, false, 4, 1, 3, 0, 100.0F},
        {"files gone from the folder", 2, 3, 3, 0, false, 5, 3, 2, 0, 100.0F, 2},
        {"a file gone beside a failed one", 0, 3, 2, 1, false, 3, 1, 2, 0, 100.0F, 1},
        {"a file gone in a cancelled run", 0, 4, 2, 0, true, 4, 1, 1, 2, 50.0F, 1},
        {"no more gone than were counted", 1, 1, 1, 0, false, 2, 0, 2, 0, 100.0F, 5},
    };
    for (const auto& c : cases) {
        const RunFigures f = run_figures(c.kept, c.session, c.downloaded, c.given_up, c.cancelled, c.not_in_place);
        EXPECT_EQ(f.total_files, c.total) << c.what;
        EXPECT_EQ(f.completed_files, c.completed) << c.what;
        EXPECT_EQ(f.failed_files, c.failed) << c.what;
        EXPECT_EQ(f.remaining_files, c.remaining) << c.what;
        EXPECT_EQ(f.overall_progress, c.overall) << c.what;
        EXPECT_EQ(f.complete(), c.failed == 0 && c.remaining == 0) << c.what;
    }
}

TEST_F(InstallCommand, InstallsThenRepairsDeletedTruncatedAndExtraFiles) {
    auto game = test::Game::generate(12, 3000);
    game.version = 1.5;  // a number, as a manifest may give it
    serve(game);
    ASSERT_EQ(call("download_logic", {{"gameId", "Zerith"}}), Json(nullptr));
    expect_installed(game_);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.5"}));
    EXPECT_EQ(last_summary()["total_files"], 12);
    EXPECT_EQ(last_summary()["completed_files"], 12);
    EXPECT_EQ(last_summary()["remaining_files"], 0);
    EXPECT_THAT(notification_titles(), ElementsAre("Download complete"));
    expect_state_reset();
    EXPECT_EQ(api_.requests_to("/files").size(), 12u);
    api_.set_version("zerith", 1.7);
    EXPECT_EQ(call("check_game_update_command", {{"gameId", "zerith"}}),
              Json::parse(R"({"currentVersion":"1.5","latestVersion":"1.7","updateAvailable":true})"));
    // Reset at the end and once more a moment later.
    EXPECT_THAT(shell_->wait_for_events("installationFileInputState", 3),
                ElementsAre(::testing::Field(&test::EmittedEvent::payload, R"({"gameId":"zerith","state":true})"),
                            ::testing::Field(&test::EmittedEvent::payload, R"({"gameId":"zerith","state":false})"),
                            ::testing::Field(&test::EmittedEvent::payload, R"({"gameId":"zerith","state":false})")));

    // The game damaged: one file gone, one cut short, one that the manifest does not list.
    std::filesystem::remove(folder() / game_.files[3].game_path);
    std::filesystem::resize_file(folder() / game_.files[5].game_path, 100);
    test::write_file(folder() / "data/stray/extra.txt", "x");
    api_.clear_requests();
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    expect_installed(game_);
    EXPECT_FALSE(std::filesystem::exists(folder() / "data/stray"));
    EXPECT_EQ(api_.requests_to("/files").size(), 2u);
    EXPECT_EQ(last_summary()["total_files"], 12);
    EXPECT_EQ(last_summary()["completed_files"], 12);
    EXPECT_EQ(journal("download_finish").back()["completedFiles"], 12);
    // The installation state went through its stages and ended reset.
    const auto stages = payloads("set_installation_state_value");
    EXPECT_THAT(stages.front(), HasSubstr(R"("message":"Prepare download 1/2","state":1)"));
    EXPECT_THAT(stages.back(), HasSubstr(R"("message":"","state":0)"));
}

// Game patches often keep a file's size. An update delivers such files too, and a file it cannot read is fetched again;
// a repair of the version it recorded decides by size and opens no game file: each holds a lease that an open would
// break.
TEST_F(InstallCommand, AnUpdateFetchesFilesChangedAtTheSameSizeAndARepairAfterItReadsNoContent) {
    auto next = test::Game::generate(7, 3000);
    test::Game first = next;
    first.files.pop_back();
    serve(first);
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    ASSERT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));

    next.version = "2.0.0";
    next.files[1].content[0] ^= 0x5a;
    next.files[4].content.back() ^= 0x5a;
    serve(next);
    api_.clear_requests();
    {
        // An unchanged file that cannot be read while its content is checked.
        test::FileLease held{folder() / next.files[2].game_path};
        ASSERT_TRUE(held.taken());
        ASSERT_EQ(call("download_logic"), Json(nullptr));
        EXPECT_FALSE(held.intact());
    }
    expect_installed(game_);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "2.0.0"}));
    std::set<std::string> fetched;
    for (const auto& r : api_.requests_to("/files"))
        fetched.insert(r.json_body()["uuid"].get<std::string>());
    EXPECT_EQ(fetched, (std::set<std::string>{next.files[1].download_id(), next.files[2].download_id(),
                                              next.files[4].download_id(), next.files[6].download_id()}));
    EXPECT_EQ(last_summary()["completed_files"], 7);
    EXPECT_EQ(last_summary()["failed_files"], 0);

    std::vector<std::unique_ptr<test::FileLease>> leases;
    for (const auto& f : next.files) {
        leases.push_back(std::make_unique<test::FileLease>(folder() / f.game_path));
        ASSERT_TRUE(leases.back()->taken()) << f.game_path;
    }
    api_.clear_requests();
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    EXPECT_TRUE(api_.requests_to("/files").empty());
    for (std::size_t i = 0; i < leases.size(); ++i)
        EXPECT_TRUE(leases[i]->intact()) << next.files[i].game_path;
    EXPECT_EQ(last_summary()["completed_files"], 7);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "2.0.0"}));
}

// Outside a repair of the version the record names, a file of the manifest's size may hold anything: files of an
// earlier version that a first install cut short left before the server moved on (its record names no version yet),
// another game's or unknown files under a confirmed overwrite. Each is read and fetched again unless it is the
// manifest's, and the version is recorded over the manifest's bytes only.
TEST_F(InstallCommand, FilesOfTheManifestsSizeAreCheckedUnlessARepairOfTheRecordedVersion) {
    struct Case {
        const char* what;
        std::optional<config::Installation> record;
        std::size_t files_on_disk;
        bool overwrite;
    };
    const Case cases[] = {
        {"a first install cut short, resumed after a new version", config::Installation{"zerithmain", std::nullopt}, 10,
         false},
        {"an overwrite of another game's folder", config::Installation{"wow", "3.0.0"}, 12, true},
        {"an overwrite of a folder without a record", std::nullopt, 12, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        // The files on disk: of version 2.0.0, or unknown ones; version 2.0.1 changes each at its size.
        test::Game old_files = test::Game::generate(30, 700, 5);
        test::Game next = old_files;
        next.version = "2.0.1";
        for (auto& f : next.files)
            f.content[f.content.size() / 2] ^= 0x33;
        for (std::size_t i = 0; i < c.files_on_disk; ++i)
            test::write_file(folder() / old_files.files[i].game_path, old_files.files[i].content);
        if (c.record) {
            ASSERT_TRUE(c.record->save_to_dir(folder())) << c.what;
        }
        serve(next);
        api_.clear_requests();

        Json args = Json::object();
        if (c.overwrite)
            args["overwrite"] = "overwrite";
        ASSERT_EQ(call("download_logic", args), Json(nullptr)) << c.what;
        expect_installed(next);
        EXPECT_EQ(record(), (config::Installation{"zerithmain", "2.0.1"})) << c.what;
        EXPECT_EQ(api_.requests_to("/files").size(), 30u) << c.what;
        EXPECT_EQ(last_summary()["completed_files"], 30) << c.what;
    }
}

TEST_F(InstallCommand, AnotherGamesRecordNeedsTheOverwriteWord) {
    serve(test::Game::generate(4));
    ASSERT_TRUE((config::Installation{"wow", "10.2"}.save_to_dir(folder())));
    test::write_file(folder() / "Wow.exe", "old");

    for (const Json& word : {Json(nullptr), Json("overwrite!"), Json("")}) {
        Json args = {{"gameId", "zerith"}};
        if (!word.is_null())
            args["overwrite"] = word;
        const auto r = call("download_logic", args);
        EXPECT_EQ(rejection(r),
                  Json({{"InstallationError", "Installation application mismatch (found wow, requested zerithmain)."}}))
            << word;
        expect_state_reset();
    }
    EXPECT_EQ(payloads("installation_mismatch").front(),
              R"({"found":"wow","gameId":"zerith","path":")" + folder().string() + R"(","requested":"zerithmain"})");
    EXPECT_TRUE(api_.requests_to("/status").empty());

    ASSERT_EQ(call("download_logic", {{"overwrite", " OverWrite\t"}}), Json(nullptr));
    expect_installed(game_);
    EXPECT_FALSE(std::filesystem::exists(folder() / "Wow.exe"));
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
    EXPECT_THAT(notification_titles(), ElementsAre("Installation Overwritten", "Download complete"));
    EXPECT_EQ(journal("download_start").back()["overwrite"], true);
}

TEST_F(InstallCommand, FolderChecksRejectWithTheirKinds) {
    serve(test::Game::generate(2));
    test::write_file(folder() / "notes.txt", "mine");
    const std::string not_empty = "Directory is not empty and no valid installation found at " + folder().string() +
                                  ". Please choose an empty directory or a valid installation directory.";
    EXPECT_EQ(rejection(call("download_logic")), Json({{"InstallationError", not_empty}}));
    expect_state_reset();

    // An unreadable record.
    test::write_file(folder() / "installation.quilm", "\x01");
    const auto unreadable = rejection(call("download_logic"));
    EXPECT_THAT(unreadable["InstallationError"].get<std::string>(), HasSubstr("Serialization Error: "));
    expect_state_reset();

    // No folder configured, a folder that is missing, and one below a file: each is refused before any lock is tried,
    // so no warning speaks of a lock.
    for (const std::string& dir :
         {std::string{}, (home_.home() / "missing").string(), (folder() / "notes.txt/sub").string()}) {
        configure(dir);
        test::LogCapture logs;
        EXPECT_EQ(rejection(call("download_logic")),
                  Json({{"PermissionError", "No write permissions for installation directory: " + dir +
                                                ". Please choose a directory with write permissions."}}))
            << dir;
        expect_state_reset();
        EXPECT_THAT(logs.matching("without its lock"), ::testing::IsEmpty()) << dir;
        EXPECT_THAT(logs.matching("Directory does not exist"), ::testing::SizeIs(1)) << dir;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(DownloadLockName)));
    EXPECT_TRUE(api_.requests_to("/status").empty());
    EXPECT_TRUE(std::filesystem::exists(folder() / "notes.txt"));
    // The page learns of each through a notification.
    EXPECT_THAT(notification_titles(), ::testing::IsSupersetOf({"Directory Error", "Installation File Error",
                                                                "Permission Error", "Critical Error"}));
}

// Lock files that launchers ended in their work left behind do not make a folder one that holds something else.
TEST_F(InstallCommand, AFolderHoldingNothingButLeftLockFilesIsEmpty) {
    serve(test::Game::generate(3));
    test::write_file(folder() / DownloadLockName, "");
    test::write_file(folder() / game::LanguageLockName, "");
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    expect_installed(game_);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
    // Each was the lock of its work once more, and went with it.
    EXPECT_FALSE(std::filesystem::exists(folder() / DownloadLockName));
    EXPECT_FALSE(std::filesystem::exists(folder() / game::LanguageLockName));
}

// A language change cut short (the launcher killed mid-copy) leaves its staging and set-aside folders: with no change
// running, a repair clears them and keeps every game file.
TEST_F(InstallCommand, ARepairClearsWhatAnInterruptedLanguageChangeLeftBehind) {
    auto game = test::Game::generate(6, 500);
    game.files[0].game_path = "L10N/ENU/strings.dat";
    game.files[1].game_path = "L10N/components/ui.dat";
    serve(game);
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    expect_installed(game_);
    const std::vector<std::string> left = {".L10N.staging", ".L10N.previous", ".L10N.previous.1", "L10N/.ENU.previous"};
    test::write_file(folder() / ".L10N.staging/ENU/strings.dat", "russian");
    test::write_file(folder() / ".L10N.previous/components/ui.dat", "old ui");
    test::write_file(folder() / ".L10N.previous.1/ENU/strings.dat", "older");
    test::write_file(folder() / "L10N/.ENU.previous/strings.dat", "english");

    api_.clear_requests();
    test::LogCapture logs;
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    for (const auto& name : left)
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder() / name))) << name;
    expect_installed(game_);
    EXPECT_TRUE(api_.requests_to("/files").empty());
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
    EXPECT_EQ(last_summary()["completed_files"], 6);
    EXPECT_THAT(logs.matching("left by an interrupted change"), ::testing::SizeIs(left.size()));
}

TEST_F(InstallCommand, OfflineAndMaintenanceEndTheRunBeforeTheManifest) {
    serve(test::Game::generate(2));
    struct Case {
        Reply status;
        std::string text_start;
        std::string toast;
    };
    const Case cases[] = {
        {Reply::with_status(404), "The API is offline or unreachable. Please try again later.", "Connection Error"},
        {Reply::json({{"status", "maintenance"}}), "The API is under Maintenance! Please try again later.",
         "Service Maintenance"},
        {Reply::with_status(503), "The API is under Maintenance! Please try again later.", "Service Maintenance"},
    };
    for (const auto& c : cases) {
        api_.script("/status", {c.status});
        const auto r = rejection(call("download_logic"));
        ASSERT_TRUE(r.contains("ApiError")) << r;
        EXPECT_THAT(r["ApiError"].get<std::string>(), ::testing::StartsWith(c.text_start));
        EXPECT_EQ(notification_titles().back(), c.toast);
        expect_state_reset();
    }
    EXPECT_TRUE(api_.requests_to("/manifest/zerith/latest/").empty());
    // The first call found the folder empty and left a record without version.
    EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
}

TEST_F(InstallCommand, OneFailedFileOfThreeIsReportedAndNoVersionIsRecorded) {
    serve(test::Game::generate(3));
    api_.script_file(game_.files[1].uuid, {Reply::with_status(404)});
    ASSERT_EQ(call("download_logic"), Json(nullptr));

    EXPECT_THAT(payloads("updateEvent"),
                ElementsAre(R"({"gameId":"zerith","progress":33.333336})", R"({"gameId":"zerith","progress":66.66667})",
                            R"({"gameId":"zerith","progress":100.0})", R"({"gameId":"zerith","progress":100.0})"));
    const auto summary = last_summary();
    EXPECT_EQ(summary["total_files"], 3);
    EXPECT_EQ(summary["completed_files"], 2);
    EXPECT_EQ(summary["failed_files"], 1);
    EXPECT_EQ(summary["remaining_files"], 0);
    EXPECT_THAT(payloads("downloadSummaryEvent").back(),
                HasSubstr(R"("success_rate":66.66667,"failure_rate":33.333336,"overall_progress":100.0)"));
    const auto finish = journal("download_finish").back();
    EXPECT_EQ(finish["successRate"].dump(), "66.66667175292969");
    EXPECT_EQ(finish["failureRate"].dump(), "33.333335876464844");
    EXPECT_EQ(finish["failedFiles"], 1);
    EXPECT_THAT(payloads("downloadError").back(), HasSubstr(R"("failed_files":1,"total_files":3)"));
    EXPECT_EQ(notification_titles().back(), "Download completed with errors");
    // The record keeps no version, so the update check does not call the game up to date.
    EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(folder() / game_.files[1].game_path));
}

// Files taken away while the download runs (the player deletes the folder, a cleaner empties a sub-folder) are not
// reported installed: the workers make the folders again for the files still to come, but the files already in place
// are gone. The whole folder taken away leaves another folder under its name, of which no file counts.
TEST_F(InstallCommand, FilesTakenAwayDuringTheDownloadAreReportedMissingAndNoVersionIsRecorded) {
    struct Case {
        const char* name;
        std::string removed;  // below the folder; empty: the folder itself
        int missing;
        std::string reason;
    };
    const Case cases[] = {
        {"the whole folder", "", 30,
         "Missing when the download ended: the installation folder was removed or replaced while the download ran"},
        // data/d3 holds one kept file (3), one downloaded before (17) and one held back (24), which comes again.
        {"a sub-folder", "data/d3", 2,
         "Missing when the download ended: the file is gone from the installation folder or has another size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        api_.clear_scripts();
        serve(test::Game::generate(30, 2000));
        // Five files are in place before; the last ten hold back their bodies until the files are taken away, and by
        // then every worker holds one of them, so all the others are in place.
        for (std::size_t i = 0; i < 5; ++i)
            test::write_file(folder() / game_.files[i].game_path, game_.files[i].content);
        ASSERT_TRUE((config::Installation{"zerithmain", std::nullopt}.save_to_dir(folder())));
        const std::string gate = c.name;
        for (std::size_t i = 20; i < 30; ++i) {
            Reply held = Reply::bytes(game_.files[i].content);
            held.hold_after = 100;
            held.hold_gate = gate;
            api_.script_file(game_.files[i].uuid, {held});
        }
        std::promise<app::CommandResult> done;
        auto finished = done.get_future();
        app::dispatch(app::command_table(), shell_, "download_logic", Json::object(),
                      [&](app::CommandResult r) { done.set_value(std::move(r)); });
        ASSERT_EQ(api_.wait_at_gate(gate, 10), 10u);
        // Once each held file has written its first bytes, nothing else works in the folder.
        ASSERT_TRUE(test::eventually([&] {
            for (std::size_t i = 20; i < 30; ++i) {
                std::error_code ec;
                if (std::filesystem::file_size(folder() / (game_.files[i].game_path + ".part"), ec) != 100 || ec)
                    return false;
            }
            return true;
        }));
        std::filesystem::remove_all(folder() / c.removed);
        api_.open_gate(gate);
        ASSERT_EQ(finished.wait_for(test::SafetyLimit), std::future_status::ready);
        EXPECT_EQ(finished.get(), Json(nullptr));

        const auto summary = last_summary();
        EXPECT_EQ(summary["total_files"], 30);
        EXPECT_EQ(summary["completed_files"], 30 - c.missing);
        EXPECT_EQ(summary["failed_files"], c.missing);
        EXPECT_EQ(summary["error_reasons"],
                  nlohmann::json::array({nlohmann::json{{"reason", c.reason}, {"count", c.missing}}}));
        EXPECT_EQ(journal("download_finish").back()["failedFiles"], c.missing);
        EXPECT_THAT(payloads("downloadError").back(), HasSubstr(fmt::format(R"("failed_files":{})", c.missing)));
        EXPECT_EQ(notification_titles().back(), "Download completed with errors");
        const auto left = record();
        EXPECT_FALSE(left && left->version) << "a version was recorded";
    }
    // The next download fetches what is missing.
    api_.clear_requests();
    ASSERT_EQ(call("download_logic"), Json(nullptr));
    expect_installed(game_);
    EXPECT_EQ(api_.requests_to("/files").size(), 2u);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
}

TEST_F(InstallCommand, AnEntryWithoutAUsableIdFailsAndNoVersionIsRecorded) {
    auto game = test::Game::generate(3);
    game.files[2].uuid = "not-an-id";
    serve(game);
    ASSERT_EQ(call("download_logic"), Json(nullptr));

    const auto summary = last_summary();
    EXPECT_EQ(summary["total_files"], 3);
    EXPECT_EQ(summary["completed_files"], 2);
    EXPECT_EQ(summary["failed_files"], 1);
    EXPECT_EQ(summary["non_downloadable_skipped"], 1);
    EXPECT_EQ(notification_titles().back(), "Download completed with errors");
    EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
}

TEST_F(InstallCommand, TwoCallsAtOnceRunOnce) {
    serve(test::Game::generate(3));
    std::promise<app::CommandResult> first, second;
    auto a = first.get_future(), b = second.get_future();
    const auto& table = app::command_table();
    app::dispatch(table, shell_, "download_logic", Json::object(),
                  [&](app::CommandResult r) { first.set_value(std::move(r)); });
    app::dispatch(table, shell_, "download_logic", Json::object(),
                  [&](app::CommandResult r) { second.set_value(std::move(r)); });
    ASSERT_EQ(a.wait_for(test::SafetyLimit), std::future_status::ready);
    ASSERT_EQ(b.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_EQ(a.get(), Json(nullptr));
    EXPECT_EQ(b.get(), Json(nullptr));
    EXPECT_EQ(journal("download_start").size(), 1u);
    EXPECT_EQ(api_.requests_to("/status").size(), 1u);
}

TEST_F(InstallCommand, PauseResumeAndCancelSteerTheRunningDownload) {
    // Slow files, so that the download is still running while it is steered: ten pieces each, four files per worker.
    test::Game game = test::Game::generate(40, 2000);
    serve(game);
    for (const auto& f : game.files) {
        Reply slow = Reply::bytes(f.content);
        slow.chunk_bytes = 200;
        slow.chunk_interval = test::scaled(100ms);
        api_.script_file(f.uuid, {slow});
    }
    for (const char* name : {"pause_download", "resume_download", "cancel_download", "get_download_state"}) {
        const auto r = call(name, {{"gameId", " ZERITH_Classic "}});
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().get<std::string>(), ::testing::EndsWith(" for zerith_classic")) << name;
    }
    EXPECT_EQ(call("pause_download").error(), Json("No active download to pause for zerith"));

    std::promise<app::CommandResult> done;
    auto finished = done.get_future();
    app::dispatch(app::command_table(), shell_, "download_logic", Json::object(),
                  [&](app::CommandResult r) { done.set_value(std::move(r)); });
    // Steered once its files are on their way (before, a cancel ends the run before its file list, as another test
    // shows).
    ASSERT_FALSE(api_.wait_for_requests("/files", 1).empty());
    ASSERT_EQ(call("get_download_state"), Json("Running"));

    // Each control command answers at once, while download_logic holds its own thread.
    ASSERT_EQ(call("pause_download"), Json(nullptr));
    EXPECT_EQ(call("get_download_state"), Json("Paused"));
    EXPECT_EQ(finished.wait_for(test::scaled(300ms)), std::future_status::timeout);
    ASSERT_EQ(call("resume_download"), Json(nullptr));
    EXPECT_EQ(call("get_download_state"), Json("Running"));
    ASSERT_EQ(call("cancel_download"), Json(nullptr));
    ASSERT_EQ(finished.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_EQ(finished.get(), Json(nullptr));

    std::vector<std::string> steering;
    std::ifstream in(home_.log_dir() / "event_log.jsonl");
    for (std::string line; std::getline(in, line);) {
        const auto event = nlohmann::json::parse(line)["event"].get<std::string>();
        if (event != "download_stage" && event != "download_start" && event != "download_finish")
            steering.push_back(event);
    }
    EXPECT_THAT(steering, ElementsAre("download_paused", "download_stopped", "download_resumed", "download_canceled",
                                      "download_stopped"));

    // The cancelled files count as remaining, not as completed, and no version is recorded.
    const auto summary = last_summary();
    EXPECT_GT(summary["remaining_files"].get<int>(), 0);
    EXPECT_LT(summary["completed_files"].get<int>(), 40);
    EXPECT_EQ(notification_titles().back(), "Download cancelled");
    EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
    EXPECT_EQ(call("get_download_state").error(), Json("No active download for zerith"));
}

}  // namespace
}  // namespace qm::download
