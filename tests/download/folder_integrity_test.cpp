// A hostile manifest and a tampered folder against the whole install command: whatever the server
// lists and whatever links stand in the folder, nothing outside the installation folder changes,
// every file that lands holds the bytes that passed its own check, and every entry that cannot be
// fetched is counted once, with a reason the player gets to read.
#include <sys/stat.h>

#include <future>
#include <set>

#include <gmock/gmock.h>

#include <fmt/format.h>

#include "api/log_capture.hpp"
#include "app/commands.hpp"
#include "download/install_fixture.hpp"
#include "game/language_lock.hpp"
#include "support/timing.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using app::Json;
using ::testing::HasSubstr;
using ::testing::Not;

class FolderIntegrity : public InstallFixture {
protected:
    void install() { ASSERT_EQ(call("download_logic"), Json(nullptr)); }
    nlohmann::json last(std::string_view event) const {
        const auto all = payloads(event);
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
    }
    // Every entry below `dir`, relative: links with their target, files with their SHA-1, folders
    // with a "/".
    static std::map<std::string, std::string> snapshot(const fs::path& dir) {
        std::map<std::string, std::string> out;
        if (!fs::exists(dir))
            return out;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(dir).string();
            if (it->is_symlink())
                out[rel] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_directory())
                out[rel + "/"] = "";
            else
                out[rel] = test::GameFile{rel, test::read_file(it->path()), ""}.sha1();
        }
        return out;
    }
    // Every game file is a regular file (not a link) in the folder with its own bytes.
    void expect_in_place(const std::vector<test::GameFile>& files, const fs::path& dir) const {
        for (const auto& f : files) {
            const fs::path p = dir / f.game_path;
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << f.game_path;
            EXPECT_EQ(test::GameFile({f.game_path, test::read_file(p), f.uuid}).sha1(), f.sha1()) << f.game_path;
        }
    }
    std::vector<nlohmann::json> error_log() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(home_.log_dir() / "download_errors.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out;
    }
    std::string last_toast_message() const {
        const auto all = shell_->events_named("show_notification");
        return all.empty() ? std::string{} : nlohmann::json::parse(all.back().payload)["message"].get<std::string>();
    }
    fs::path outside() const { return home_.home() / "outside"; }
    std::size_t requests_for(const test::GameFile& f) const {
        std::size_t n = 0;
        for (const auto& r : api_.requests())
            if ((r.path == "/files" && r.json_body().value("uuid", "") == f.download_id()) ||
                r.path == "/files/" + f.download_id())
                ++n;
        return n;
    }
};

TEST_F(FolderIntegrity, APlantedPartLinkIsReplacedAndNothingIsWrittenThroughIt) {
    serve(test::Game::generate(6, 3000));
    fs::create_directories(outside() / "folder");
    test::write_file(outside() / "kept.txt", "mine");
    const auto outside_before = snapshot(outside());
    // A dangling link and a link to a folder, each under a file's temporary name. The listing skips
    // the first and never enters the second, so neither is removed before the download.
    const fs::path dangling = folder() / (game_.files[1].game_path + ".part");
    const fs::path to_folder = folder() / (game_.files[2].game_path + ".part");
    fs::create_directories(dangling.parent_path());
    fs::create_directories(to_folder.parent_path());
    fs::create_symlink(outside() / "y.bin", dangling);
    fs::create_symlink(outside() / "folder", to_folder);
    ASSERT_TRUE((config::Installation{"zerithmain", std::nullopt}.save_to_dir(folder())));

    install();
    EXPECT_EQ(snapshot(outside()), outside_before) << "something outside the folder changed";
    expect_in_place(game_.files, folder());
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(to_folder)));
}

TEST_F(FolderIntegrity, AnEntryNamedLikeAnotherEntrysTemporaryFileKeepsItsOwnBytes) {
    auto game = test::Game::generate(4, 3000);
    game.files[1].game_path = "data/x.bin";
    game.files[2].game_path = "data/x.bin.part";
    game.files[2].content = "the bytes of the .part entry";
    game.files[3].game_path = "data/x.bin.part.part";
    game.files[3].content = "and of the .part.part entry";
    serve(game);
    // "x.bin" arrives last, so that its neighbours land while it is still being received.
    test::Reply slow = test::Reply::bytes(game_.files[1].content);
    slow.chunk_bytes = 500;
    slow.chunk_interval = test::scaled(std::chrono::milliseconds{30});
    api_.script_file(game_.files[1].uuid, {slow});

    install();
    expect_in_place(game_.files, folder());
    EXPECT_EQ(last("downloadSummaryEvent")["completed_files"], 4);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));

    // With the ".part" entries already in place, a repair of "x.bin" leaves them as they are.
    fs::resize_file(folder() / "data/x.bin", 10);
    api_.clear_scripts();
    api_.clear_requests();
    install();
    expect_in_place(game_.files, folder());
    EXPECT_EQ(api_.requests_to("/files").size(), 1u);
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
}

TEST_F(FolderIntegrity, TheInstallationRecordIsNeverADownloadTarget) {
    // What the server offers in the record's place: a valid record of another game.
    test::TempDir other;
    ASSERT_TRUE((config::Installation{"wow", "6.6.6"}.save_to_dir(other.path())));
    const std::string foreign = test::read_file(other.path() / "installation.quilm");
    for (const std::string path : {"installation.quilm", "./installation.quilm", "data/../installation.quilm"}) {
        SCOPED_TRACE(path);
        auto game = test::Game::generate(4, 1000);
        game.files[2].game_path = path;
        game.files[2].content = foreign;
        serve(game);
        // Another file fails, so the run records no version of its own at the end.
        api_.script_file(game_.files[3].uuid, {test::Reply::with_status(404)});

        install();
        EXPECT_EQ(requests_for(game_.files[2]), 0u);
        EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
        const auto summary = last("downloadSummaryEvent");
        EXPECT_EQ(summary["total_files"], 4);
        EXPECT_EQ(summary["failed_files"], 2);
        EXPECT_EQ(summary["non_downloadable_skipped"], 1);
        EXPECT_THAT(summary["error_reasons"].dump(), HasSubstr("installation record"));
        // The next Download is not refused.
        api_.clear_scripts();
        install();
        EXPECT_EQ(record()->application, "zerithmain");
        fs::remove_all(folder());
        fs::create_directories(folder());
    }
}

TEST_F(FolderIntegrity, ALinkedSubFolderIsReplacedByARealFolderAndItsTargetStaysAsItWas) {
    serve(test::Game::generate(12, 2000));
    // Everything but data/d1 is in place; data/d1 is a link to a folder outside.
    for (const auto& f : game_.files)
        if (!f.game_path.starts_with("data/d1/"))
            test::write_file(folder() / f.game_path, f.content);
    ASSERT_TRUE((config::Installation{"zerithmain", std::nullopt}.save_to_dir(folder())));
    test::write_file(outside() / "d1" / "file_00001.bin", "not the game's bytes");
    test::write_file(outside() / "d1" / "private.txt", "mine");
    fs::create_symlink(outside() / "d1", folder() / "data" / "d1");
    const auto outside_before = snapshot(outside());

    install();
    EXPECT_EQ(snapshot(outside()), outside_before);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder() / "data" / "d1")));
    expect_in_place(game_.files, folder());
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));

    // The next run finds everything in place.
    api_.clear_requests();
    install();
    EXPECT_TRUE(api_.requests_to("/files").empty());
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
}

TEST_F(FolderIntegrity, HarmlessPathsInstallAndOnlyRealEscapesAreRefusedWithTheirReason) {
    auto game = test::Game::generate(6, 1000);
    game.files[0].game_path = "a/./b.txt";
    game.files[1].game_path = "c/../d.txt";
    game.files[2].game_path = "e/f/../../g/h.txt";
    game.files[3].game_path = "data/d1/";
    game.files[4].game_path = "c/../../escaped.bin";
    serve(game);
    test::LogCapture logs;

    install();
    const std::vector<test::GameFile> landed = {{"a/b.txt", game_.files[0].content, ""},
                                                {"d.txt", game_.files[1].content, ""},
                                                {"g/h.txt", game_.files[2].content, ""},
                                                game_.files[5]};
    expect_in_place(landed, folder());
    EXPECT_FALSE(fs::exists(folder() / "c"));
    EXPECT_FALSE(fs::exists(home_.home() / "games" / "escaped.bin"));
    const auto summary = last("downloadSummaryEvent");
    EXPECT_EQ(summary["completed_files"], 4);
    EXPECT_EQ(summary["failed_files"], 2);
    EXPECT_EQ(summary["non_downloadable_skipped"], 2);
    // Only the real escape is refused, and each line says why.
    EXPECT_EQ(logs.matching("Refusing manifest path").size(), 1u) << logs.all();
    EXPECT_EQ(logs.matching("Refusing manifest path \"c/../../escaped.bin\": it leaves the installation folder").size(),
              1u)
        << logs.all();
    EXPECT_EQ(logs.matching("Not downloading manifest path \"data/d1/\": it names a folder, not a file").size(), 1u)
        << logs.all();
}

TEST_F(FolderIntegrity, NamesOfUpToTheFileNameLimitInstall) {
    auto game = test::Game::generate(4, 1000);
    for (std::size_t i = 0; i < 3; ++i)
        game.files[i].game_path = "data/" + std::string(251 + 2 * i, static_cast<char>('a' + i));
    serve(game);

    install();
    expect_in_place(game_.files, folder());
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(folder()))
        if (entry.is_regular_file() && entry.path().filename() != "installation.quilm")
            left.insert(entry.path().lexically_relative(folder()).string());
    std::set<std::string> expected;
    for (const auto& f : game_.files)
        expected.insert(f.game_path);
    EXPECT_EQ(left, expected) << "a temporary file was left behind";
}

TEST_F(FolderIntegrity, EntriesThatCannotBeFetchedAreCountedOnceWithTheirReasonEverywhere) {
    auto game = test::Game::generate(11, 1000);
    game.files[3].uuid = "not-an-id";
    game.files[5].uuid = "";
    game.files[7].game_path = "../outside.bin";
    game.files[9].game_path = "data/d2/";
    serve(game);

    install();
    // The progress events and the summary agree, file for file.
    const auto stats = last("downloadStatsEvent");
    const auto summary = last("downloadSummaryEvent");
    for (const char* key : {"total_files", "completed_files", "failed_files", "remaining_files"})
        EXPECT_EQ(stats[key], summary[key]) << key;
    EXPECT_EQ(summary["total_files"], 11);
    EXPECT_EQ(summary["completed_files"], 7);
    EXPECT_EQ(summary["failed_files"], 4);
    EXPECT_EQ(summary["remaining_files"], 0);
    EXPECT_EQ(summary["non_downloadable_skipped"], 4);
    EXPECT_EQ(last("updateEvent")["progress"], 100.0);

    std::uint64_t counted = 0;
    std::set<std::string> reasons;
    for (const auto& r : summary["error_reasons"]) {
        counted += r["count"].get<std::uint64_t>();
        reasons.insert(r["reason"].get<std::string>());
    }
    EXPECT_EQ(counted, 4u) << summary;
    EXPECT_EQ(reasons.size(), 3u) << summary;
    // The error log has one line per entry, with its reason, naming the entry.
    std::map<std::string, std::string> logged;  // entry: its line's error text
    for (const auto& line : error_log()) {
        const std::string error = line.value("error", "");
        for (const std::size_t i : {3, 5, 7, 9})
            if (error.ends_with(" (game_path='" + game_.files[i].game_path + "')"))
                logged[game_.files[i].game_path] = error;
    }
    EXPECT_EQ(error_log().size(), 4u);
    ASSERT_EQ(logged.size(), 4u) << test::read_file(home_.log_dir() / "download_errors.log");
    for (const auto& [entry, error] : logged)
        EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const auto& r) { return error.starts_with(r); }))
            << entry << ": " << error;
    EXPECT_THAT(logged[game_.files[7].game_path], HasSubstr("leaves the installation folder"));
    EXPECT_THAT(logged[game_.files[5].game_path], HasSubstr("no usable id"));
    // The summary gives the page what the toast says: every failed file is one no run can fetch.
    EXPECT_EQ(summary["non_downloadable_skipped"], summary["failed_files"]);
    // The toast names the reasons and does not send the player to a repair that cannot help.
    EXPECT_EQ(notification_titles().back(), "Download completed with errors");
    const std::string toast = last_toast_message();
    EXPECT_THAT(toast, HasSubstr("Top issues: "));
    for (const auto& r : reasons)
        EXPECT_THAT(toast, HasSubstr(r));
    EXPECT_THAT(toast, Not(HasSubstr("No error details available.")));
    EXPECT_THAT(toast, Not(HasSubstr("Please restart the download to repair it.")));
    EXPECT_THAT(last("downloadError")["message"].get<std::string>(), HasSubstr("will not fetch them"));
    EXPECT_EQ(record(), (config::Installation{"zerithmain", std::nullopt}));
}

// The ignore list keeps the client's own "system.cfg" out of every Download, in any folder, but the flicker fix's
// source "!fixes/system.cfg" is a game file like any other: it is downloaded, fetched again when damaged, and the fix
// then finds it. A copy of it that the manifest does not list is left alone, as are the player's own settings.
TEST_F(FolderIntegrity, TheFlickerFixSourceIsDownloadedAndTheClientsOwnSettingsAreLeftAlone) {
    auto game = test::Game::generate(3, 1000);
    game.files.push_back({"!fixes/system.cfg", "renderer=fixed\n", "0000000a-0000-4000-8000-00000000000a"});
    game.files.push_back({"system.cfg", "renderer=shipped\n", "0000000b-0000-4000-8000-00000000000b"});
    game.files.push_back({"bin/system.cfg", "renderer=shipped\n", "0000000c-0000-4000-8000-00000000000c"});
    serve(game);
    const test::GameFile& source = game_.files[3];

    install();
    EXPECT_EQ(test::read_file(folder() / "!fixes/system.cfg"), "renderer=fixed\n");
    EXPECT_EQ(requests_for(source), 1u);
    for (const std::size_t i : {4, 5}) {
        EXPECT_FALSE(fs::exists(folder() / game_.files[i].game_path)) << game_.files[i].game_path;
        EXPECT_EQ(requests_for(game_.files[i]), 0u) << game_.files[i].game_path;
    }
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
    test::write_file(folder() / "system.cfg", "mine\n");
    EXPECT_EQ(call("fix_flicker", {{"installDir", folder().string()}}), Json(nullptr));
    EXPECT_EQ(test::read_file(folder() / "system.cfg"), "renderer=fixed\n");

    // A repair fetches a damaged source again and leaves the player's settings as they are.
    test::write_file(folder() / "!fixes/system.cfg", "broken");
    test::write_file(folder() / "system.cfg", "mine\n");
    install();
    EXPECT_EQ(test::read_file(folder() / "!fixes/system.cfg"), "renderer=fixed\n");
    EXPECT_EQ(requests_for(source), 2u);
    EXPECT_EQ(test::read_file(folder() / "system.cfg"), "mine\n");

    // A manifest that no longer lists the source: the copy in the folder stays.
    game.files.erase(game.files.begin() + 3);
    serve(game);
    install();
    EXPECT_EQ(test::read_file(folder() / "!fixes/system.cfg"), "renderer=fixed\n");
    EXPECT_EQ(test::read_file(folder() / "system.cfg"), "mine\n");
    EXPECT_EQ(last("downloadSummaryEvent")["failed_files"], 0);
}

// The language selector stays usable while a download runs, and a switch rewrites the client's language folder while
// the files arrive: an update that fetched every file is complete, and its version is recorded.
TEST_F(FolderIntegrity, ALanguagePickedWhileAnUpdateArrivesLeavesItComplete) {
    // Version 1.0.1 of a main-edition folder: the client's language folder as shipped, in English, both language
    // sources beside it, and a new file outside them, which 1.0.0 lacks.
    test::TempDir next_version;
    const std::string new_file = "data/new.bin";
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"L10N/ENU/ui.txt", "English interface"},
             {"L10N/1_enu/fonts.txt", "English fonts"},
             {"L10N/components/chat.txt", "English chat"},
             {"L10N/common.txt", "both languages"},
             {"!LANG_ENU/ENU/ui.txt", "English interface"},
             {"!LANG_ENU/1_enu/fonts.txt", "English fonts"},
             {"!LANG_ENU/components/chat.txt", "English chat"},
             {"!LANG_RUS/ENU/ui.txt", "Russian interface, a longer text"},
             {"!LANG_RUS/components/chat.txt", "Russian chat, a longer text"},
             {"data/game.bin", std::string(5000, 'g')},
             {new_file, std::string(5000, 'n')},
         })
        test::write_file(next_version.path() / path, content);
    auto game = test::Game::from_folder(next_version.path());
    game.version = "1.0.1";
    for (const auto& f : game.files)
        if (f.game_path != new_file)
            test::write_file(folder() / f.game_path, f.content);
    ASSERT_TRUE((config::Installation{"zerithmain", "1.0.0"}.save_to_dir(folder())));
    serve(game);
    const auto arriving =
        std::find_if(game_.files.begin(), game_.files.end(), [&](const auto& f) { return f.game_path == new_file; });
    test::Reply held = test::Reply::bytes(arriving->content);
    held.hold_after = 100;
    held.hold_gate = "switched";
    api_.script_file(arriving->uuid, {held});

    std::promise<app::CommandResult> done;
    auto finished = done.get_future();
    app::dispatch(app::command_table(), shell_, "download_logic", Json::object(),
                  [&](app::CommandResult r) { done.set_value(std::move(r)); });
    ASSERT_EQ(api_.wait_at_gate("switched", 1), 1u);
    EXPECT_EQ(call("set_language_command", {{"language", "rus"}}), Json(nullptr));
    EXPECT_EQ(test::read_file(folder() / "L10N/ENU/ui.txt"), "Russian interface, a longer text");
    EXPECT_EQ(test::read_file(folder() / "L10N/components/chat.txt"), "Russian chat, a longer text");
    EXPECT_FALSE(fs::exists(folder() / "L10N/1_enu"));
    EXPECT_EQ(test::read_file(folder() / "L10N/common.txt"), "both languages");
    api_.open_gate("switched");
    ASSERT_EQ(finished.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_EQ(finished.get(), Json(nullptr));

    const auto summary = last("downloadSummaryEvent");
    EXPECT_EQ(summary["failed_files"], 0) << summary;
    EXPECT_EQ(summary["completed_files"], game_.files.size()) << summary;
    EXPECT_TRUE(payloads("downloadError").empty());
    EXPECT_EQ(notification_titles().back(), "Download complete");
    EXPECT_EQ(test::read_file(folder() / new_file), arriving->content);
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.1"}));
    // The switch deletes the old language files once it has answered; the folder goes with the test.
    EXPECT_TRUE(test::eventually([&] { return !game::trailing_language_work(folder()); }));
}

// Zerith Classic's switch renames its language folders and no launch puts them right again, while the download's
// workers write through folders they opened before: a language picked while an update arrives records no version and
// leaves the files below "l10n" not in place, whatever their sizes say. The next download is an update again: it
// checks their content and completes. So too where the last two files had not begun when the pick came: their workers
// open (and make again) their folders after the renames.
TEST_F(FolderIntegrity, AClassicLanguagePickedWhileAnUpdateArrivesIsCompletedByTheNextDownload) {
    for (const bool begun : {true, false}) {
        const std::string gate = begun ? "switched while being written" : "switched before their replies";
        SCOPED_TRACE(gate);
        fs::remove_all(folder());
        config::reset_config_cache_for_tests();
        config::Config settings;
        settings.install_dirs["zerith_classic"] = folder().string();
        config::save_config(settings);
        // Version 1.0.0 in English, its English and Russian files of equal sizes; 2.0.0 changes each at its size.
        auto version = [](const std::string& v) {
            test::Game game;
            game.version = v;
            for (const char* language : {"ENG", "RUS"})
                for (int n = 0; n < 4; ++n)
                    game.files.push_back(
                        {fmt::format("l10n/{}/text_{}.txt", language, n), fmt::format("{} {} text {}", v, language, n),
                         fmt::format("{:08x}-0000-4000-8000-{:012x}", n, static_cast<int>(language[0]))});
            game.files.push_back({"bin/game.bin", std::string(3000, 'g'), "00000009-0000-4000-8000-000000000009"});
            return game;
        };
        version("1.0.0").write_to(folder());
        ASSERT_TRUE((config::Installation{"zerith_classic", "1.0.0"}.save_to_dir(folder())));
        const test::Game next = version("2.0.0");
        api_.serve_game("zerith_classic", next);
        // The last file of each language folder is on its way when Russian is picked.
        for (const auto& f : next.files)
            if (f.game_path.ends_with("text_3.txt")) {
                test::Reply held = test::Reply::bytes(f.content);
                held.hold_after = 5;
                held.hold_head = !begun;
                held.hold_gate = gate;
                api_.script_file(f.uuid, {held});
            }

        test::LogCapture logs;
        std::promise<app::CommandResult> done;
        auto finished = done.get_future();
        app::dispatch(app::command_table(), shell_, "download_logic", Json{{"gameId", "zerith_classic"}},
                      [&](app::CommandResult r) { done.set_value(std::move(r)); });
        ASSERT_EQ(api_.wait_at_gate(gate, 2), 2u);
        // The other language files have landed; the two on their way are being written in their folders, or have
        // nothing of their replies yet. A worker opens its file's folder (making it when missing) once the reply's
        // head reaches it.
        ASSERT_TRUE(test::eventually([&] {
            for (const auto& f : next.files)
                if (f.game_path.starts_with("l10n/") &&
                    (f.game_path.ends_with("text_3.txt") ? fs::exists(folder() / (f.game_path + ".part")) != begun
                                                         : test::read_file(folder() / f.game_path) != f.content))
                    return false;
            return true;
        }));
        EXPECT_EQ(call("set_language_command", {{"language", "rus"}, {"gameId", "zerith_classic"}}), Json(nullptr));
        EXPECT_TRUE(fs::exists(folder() / "l10n/ENG_BACKUP"));
        EXPECT_FALSE(fs::exists(folder() / "l10n/RUS"));
        api_.open_gate(gate);
        ASSERT_EQ(finished.wait_for(test::SafetyLimit), std::future_status::ready);
        EXPECT_EQ(finished.get(), Json(nullptr));

        // Every file below "l10n" has its size in a folder of that name or is gone: none of them counts.
        const auto summary = last("downloadSummaryEvent");
        EXPECT_EQ(summary["failed_files"], 8) << summary;
        EXPECT_EQ(summary["completed_files"], 1) << summary;
        EXPECT_THAT(summary.dump(), HasSubstr("the game's language was switched while the download ran"));
        EXPECT_THAT(last("downloadError")["message"].get<std::string>(),
                    HasSubstr("The game's language was switched while the download ran"));
        EXPECT_EQ(record(), (config::Installation{"zerith_classic", "1.0.0"}));
        EXPECT_THAT(logs.matching("[WARN]"),
                    ::testing::Contains(HasSubstr(
                        "The game's language was switched while the download ran: the 8 files below the language "
                        "folders are not counted as in place. The next download checks their content")));

        // The next download, with no pick: an update again, which reads what it finds and fetches the rest.
        ASSERT_EQ(call("download_logic", {{"gameId", "zerith_classic"}}), Json(nullptr));
        expect_in_place(next.files, folder());
        EXPECT_EQ(record(), (config::Installation{"zerith_classic", "2.0.0"}));
        for (auto it = fs::recursive_directory_iterator(folder() / "l10n"); it != fs::recursive_directory_iterator();
             ++it) {
            if (it->is_regular_file()) {
                EXPECT_THAT(test::read_file(it->path()), Not(HasSubstr("1.0.0"))) << it->path();
            }
        }
        EXPECT_FALSE(fs::exists(folder() / "l10n/ENG_BACKUP"));
    }
}

}  // namespace
}  // namespace qm::download
