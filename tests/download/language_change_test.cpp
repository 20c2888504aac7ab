// A language picked while Zerith Classic or World of Warcraft downloads, in this launcher or another: their switches
// rename or replace the language folders, no launch puts them right again, and the download's workers go on writing
// through the folders they opened. A run beside such a change records no version, and the next Download reads the
// language files instead of keeping them by their size; a run beside anything else (a link it replaces, a pick that
// moves nothing or never starts) is not taken for one. English and Russian files have equal sizes at the same paths
// throughout, so that only their content tells them apart.
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <map>

#include <gmock/gmock.h>

#include <fmt/format.h>

#include "api/log_capture.hpp"
#include "app/commands.hpp"
#include "download/install_fixture.hpp"
#include "game/language_lock.hpp"
#include "support/child_output.hpp"
#include "support/language_lock_wait.hpp"
#include "support/other_process_lock.hpp"
#include "util/process.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using app::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int FilesPerLanguage = 4;
const std::string GameBin = "bin/game.bin";

// A file's uuid from its path: the same path keeps its uuid from one version to the next.
std::string uuid_of(const std::string& path) {
    return fmt::format("{:08x}-0000-4000-8000-000000000000", std::hash<std::string>{}(path)&0xffffffffu);
}

void add(test::Game& game, const std::string& path, const std::string& content) {
    game.files.push_back({path, content, uuid_of(path)});
}

// Zerith Classic: "l10n/ENG" and "l10n/RUS", each language's text of version `v` of the same size.
test::Game classic(const std::string& v) {
    test::Game game;
    game.version = v;
    for (const char* language : {"ENG", "RUS"})
        for (int n = 0; n < FilesPerLanguage; ++n)
            add(game, fmt::format("l10n/{}/text_{}.txt", language, n), fmt::format("{} {} text {}", v, language, n));
    add(game, GameBin, std::string(3000, v.front()));
    return game;
}

// World of Warcraft: the client's language folder "L10N/ENU" in English, and both languages' sources beside it.
test::Game world_of_warcraft(const std::string& v) {
    test::Game game;
    game.version = v;
    for (int n = 0; n < FilesPerLanguage; ++n) {
        add(game, fmt::format("L10N/ENU/text_{}.txt", n), fmt::format("{} ENU text {}", v, n));
        add(game, fmt::format("!LANG_ENU/ENU/text_{}.txt", n), fmt::format("{} ENU text {}", v, n));
        add(game, fmt::format("!LANG_RUS/ENU/text_{}.txt", n), fmt::format("{} RUS text {}", v, n));
    }
    add(game, GameBin, std::string(3000, v.front()));
    return game;
}

const std::string ChangeShown = "the game's language was switched while the download ran";

// True when every file of `game` below `top` has its bytes at the same place below `dir`.
bool holds(const fs::path& dir, const test::Game& game, const std::string& top) {
    for (const auto& f : game.files)
        if (f.game_path.starts_with(top + "/") &&
            test::read_file(dir / f.game_path.substr(top.size() + 1)) != f.content)
            return false;
    return true;
}

// A pick of a second launcher whose game folder holds, at `drive`, a FUSE drive that does not answer: the pick waits
// at its first question to the drive until let_go().
class PickHeldAtADrive {
public:
    PickHeldAtADrive(const fs::path& drive, const Json& args, const std::string& server) {
        auto child = process::spawn({.program = QM_STOPPED_FUSE_MOUNT_PATH,
                                     .args = {drive.string(), "--", QM_LAUNCHER_INVOKE_PATH, "set_language_command",
                                              args.dump(), "--server", server},
                                     .in = process::Stdio::Null,
                                     .out = process::Stdio::Pipe,
                                     .err = process::Stdio::Pipe});
        EXPECT_TRUE(child.has_value()) << child.error();
        if (child)
            child_ = std::move(*child);
    }
    PickHeldAtADrive(const PickHeldAtADrive&) = delete;
    PickHeldAtADrive& operator=(const PickHeldAtADrive&) = delete;
    // A test that stops early still lets the pick end.
    ~PickHeldAtADrive() {
        if (child_.pid > 0)
            (void)let_go();
    }

    // Lets the drive answer; the pick's answer (standard output) and its log (standard error) once it has ended.
    std::pair<std::string, std::string> let_go() {
        ::kill(child_.pid, SIGCONT);
        const auto deadline = std::chrono::steady_clock::now() + test::SafetyLimit;
        const auto got = test::read_until_closed(child_.stdout_fd.get(), child_.stderr_fd.get(), test::SafetyLimit);
        const auto ended = process::wait_until(std::exchange(child_.pid, -1), deadline);
        EXPECT_TRUE(ended && !ended->timed_out) << "the pick never ended";
        return {got.out, got.err};
    }

private:
    process::Child child_;
};

class LanguageChangeDuringADownload : public InstallFixture {
protected:
    // The game `id` ("zerith_classic" or "wow") installed in the fixture's folder, and the server serving `served`.
    void set_up(const std::string& id, const test::Game& served, const std::string& language = "enu") {
        id_ = id;
        config::reset_config_cache_for_tests();
        config::Config settings;
        settings.install_dirs[id] = folder().string();
        settings.language = language;
        config::save_config(settings);
        served_ = served;
        api_.serve_game(id, served_);
    }
    // The file of `path` on its way: its request waits at the gate `gate` until the test opens it.
    void hold(const std::string& path, const std::string& gate) {
        const auto* f = find(path);
        ASSERT_NE(f, nullptr) << path;
        test::Reply held = test::Reply::bytes(f->content);
        held.hold_after = 5;
        held.hold_gate = gate;
        api_.script_file(f->uuid, {held});
    }
    const test::GameFile* find(const std::string& path) const {
        for (const auto& f : served_.files)
            if (f.game_path == path)
                return &f;
        return nullptr;
    }
    std::future<app::CommandResult> start_download() {
        auto done = std::make_shared<std::promise<app::CommandResult>>();
        auto result = done->get_future();
        app::dispatch(app::command_table(), shell_, "download_logic", Json{{"gameId", id_}},
                      [done](app::CommandResult r) { done->set_value(std::move(r)); });
        return result;
    }
    static void expect_ended(std::future<app::CommandResult>& run) {
        ASSERT_EQ(run.wait_for(test::SafetyLimit), std::future_status::ready);
        EXPECT_EQ(run.get(), Json(nullptr));
    }
    Json pick(const std::string& language) {
        auto answer = call("set_language_command", {{"language", language}, {"gameId", id_}});
        return answer ? *answer : answer.error();
    }
    // The same pick made by a second launcher, on the same settings and game folder.
    Json pick_in_another_launcher(const std::string& language) {
        const auto answer =
            test::run_launcher_invoke("set_language_command", {{"language", language}, {"gameId", id_}}, api_.url());
        return answer.out == "null\n" ? Json(nullptr) : Json(answer.out + answer.err);
    }
    std::string summary() const {
        const auto all = payloads("downloadSummaryEvent");
        return all.empty() ? std::string{} : all.back();
    }
    // Every file of the served game is a regular file of the folder with its own bytes.
    void expect_whole() const {
        for (const auto& f : served_.files) {
            const fs::path p = folder() / f.game_path;
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << f.game_path;
            EXPECT_EQ(test::read_file(p), f.content) << f.game_path;
        }
    }
    // One more Download, with no pick: it completes the game and records its version.
    void download_again_completes() {
        const std::size_t summaries = payloads("downloadSummaryEvent").size();
        ASSERT_EQ(call("download_logic", {{"gameId", id_}}), Json(nullptr));
        ASSERT_EQ(payloads("downloadSummaryEvent").size(), summaries + 1);
        const auto s = nlohmann::json::parse(summary());
        EXPECT_EQ(s["failed_files"], 0) << s;
        expect_whole();
        EXPECT_FALSE(fs::exists(folder() / "l10n/ENG_BACKUP"));
        EXPECT_EQ(record(), (config::Installation{id_, served_.version.get<std::string>()}));
    }
    // True once a file below `top` holds `content`, under whichever language folder's name.
    bool landed_below(const std::string& top, const std::string& content) const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder() / top, ec); !ec && it != decltype(it){};
             it.increment(ec))
            if (it->is_regular_file() && it->path().extension() != ".part" && test::read_file(it->path()) == content)
                return true;
        return false;
    }
    // Every file below `top`, relative to the game folder, with its bytes.
    std::map<std::string, std::string> language_files(const std::string& top = "l10n") const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder() / top, ec); !ec && it != decltype(it){};
             it.increment(ec))
            if (!it->is_directory())
                out[it->path().lexically_relative(folder()).string()] = test::read_file(it->path());
        return out;
    }
    // The same for the served game's files.
    std::map<std::string, std::string> served_language_files(const std::string& top = "l10n") const {
        std::map<std::string, std::string> out;
        for (const auto& f : served_.files)
            if (f.game_path.starts_with(top + "/"))
                out[f.game_path] = f.content;
        return out;
    }
    std::size_t requests_for(const std::string& path) const {
        const auto* f = find(path);
        std::size_t n = 0;
        for (const auto& r : api_.requests())
            if ((r.path == "/files" && r.json_body().value("uuid", "") == f->download_id()) ||
                r.path == "/files/" + f->download_id())
                ++n;
        return n;
    }

    // Zerith Classic 1.0.0 in English, updated to 2.0.0 (which changes every "l10n" file at its size): Russian is
    // picked while the last file of each language folder is on its way; both land while Russian stands, and English
    // is picked again before the run ends. Every folder has its old identity back then.
    void update_with_a_change_and_its_undo(const std::function<Json(const std::string&)>& pick_language) {
        classic("1.0.0").write_to(folder());
        ASSERT_TRUE((config::Installation{"zerith_classic", "1.0.0"}.save_to_dir(folder())));
        set_up("zerith_classic", classic("2.0.0"));
        for (const char* language : {"ENG", "RUS"})
            hold(fmt::format("l10n/{}/text_3.txt", language), "languages");
        hold(GameBin, "end");

        auto run = start_download();
        ASSERT_EQ(api_.wait_at_gate("languages", 2), 2u);
        ASSERT_EQ(api_.wait_at_gate("end", 1), 1u);
        // The other language files have landed: a worker that places one makes its folder again, and a pick between
        // two renames would meet it there.
        ASSERT_TRUE(test::eventually([&] {
            for (const auto& f : served_.files) {
                const fs::path p = folder() / f.game_path;
                if (f.game_path.starts_with("l10n/") && !f.game_path.ends_with("/text_3.txt") &&
                    !(fs::is_regular_file(p) && test::read_file(p) == f.content))
                    return false;
            }
            return true;
        }));
        ASSERT_EQ(pick_language("rus"), Json(nullptr));
        ASSERT_TRUE(fs::exists(folder() / "l10n/ENG_BACKUP"));
        api_.open_gate("languages");
        for (const char* language : {"ENG", "RUS"})
            ASSERT_TRUE(test::eventually(
                [&] { return landed_below("l10n", find(fmt::format("l10n/{}/text_3.txt", language))->content); }));
        ASSERT_EQ(pick_language("enu"), Json(nullptr));
        EXPECT_FALSE(fs::exists(folder() / "l10n/ENG_BACKUP"));
        api_.open_gate("end");
        expect_ended(run);

        EXPECT_THAT(summary(), HasSubstr(ChangeShown));
        EXPECT_EQ(record(), (config::Installation{"zerith_classic", "1.0.0"}));
        download_again_completes();
    }

    // World of Warcraft 1.0.0 installed and recorded in English, and its update to 2.0.0 (which changes every file at
    // its size) under way in `run`: it has listed the folder, its Russian sources wait at the gate "languages" and
    // its last file at "end", and every other file has landed.
    void start_world_of_warcraft_update(std::future<app::CommandResult>& run) {
        world_of_warcraft("1.0.0").write_to(folder());
        ASSERT_TRUE((config::Installation{"wow", "1.0.0"}.save_to_dir(folder())));
        set_up("wow", world_of_warcraft("2.0.0"));
        for (int n = 0; n < FilesPerLanguage; ++n)
            hold(fmt::format("!LANG_RUS/ENU/text_{}.txt", n), "languages");
        hold(GameBin, "end");
        run = start_download();
        ASSERT_EQ(api_.wait_at_gate("languages", FilesPerLanguage), std::size_t{FilesPerLanguage});
        ASSERT_EQ(api_.wait_at_gate("end", 1), 1u);
        ASSERT_TRUE(test::eventually([&] {
            return holds(folder() / "L10N", served_, "L10N") && holds(folder() / "!LANG_ENU", served_, "!LANG_ENU");
        }));
    }

    std::string id_;
    test::Game served_;
};

TEST_F(LanguageChangeDuringADownload, AChangeAndItsUndoDuringAnUpdateKeepTheOlderVersion) {
    update_with_a_change_and_its_undo([this](const std::string& language) { return pick(language); });
}

TEST_F(LanguageChangeDuringADownload, AChangeAndItsUndoInAnotherLauncherKeepTheOlderVersion) {
    update_with_a_change_and_its_undo(
        [this](const std::string& language) { return pick_in_another_launcher(language); });
}

// A repair of the recorded version fetches one file outside the language folders, and Russian is picked meanwhile.
// The run's record stops naming the version, so that the next Download reads the language files, which have the
// English files' sizes, rather than keeping them; it fetches the English ones again and records the version.
TEST_F(LanguageChangeDuringADownload, AChangeDuringARepairIsPutRightByTheNextDownload) {
    struct Case {
        const char* what;
        std::string id;
        test::Game game;
        std::string english;  // a file the pick leaves with Russian text
        bool cancel;
    };
    const Case cases[] = {
        {"Zerith Classic", "zerith_classic", classic("1.0.0"), "l10n/ENG/text_0.txt", false},
        {"World of Warcraft", "wow", world_of_warcraft("1.0.0"), "L10N/ENU/text_0.txt", false},
        {"Zerith Classic, the repair cancelled", "zerith_classic", classic("1.0.0"), "l10n/ENG/text_0.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        c.game.write_to(folder());
        fs::remove(folder() / GameBin);
        ASSERT_TRUE((config::Installation{c.id, "1.0.0"}.save_to_dir(folder())));
        set_up(c.id, c.game);
        hold(GameBin, c.what);

        auto run = start_download();
        ASSERT_EQ(api_.wait_at_gate(c.what, 1), 1u);
        ASSERT_EQ(pick("rus"), Json(nullptr));
        ASSERT_NE(test::read_file(folder() / c.english), find(c.english)->content);
        if (c.cancel) {
            ASSERT_EQ(call("cancel_download", {{"gameId", c.id}}), Json(nullptr));
        }
        api_.open_gate(c.what);
        expect_ended(run);
        if (!c.cancel) {
            EXPECT_THAT(summary(), HasSubstr(ChangeShown));
        }
        EXPECT_EQ(record(), (config::Installation{c.id, std::nullopt}));

        const std::size_t fetched = requests_for(c.english);
        download_again_completes();
        EXPECT_EQ(requests_for(c.english), fetched + 1);
    }
}

// A first install of Zerith Classic has made its language folders, and every file waits for its reply's head, when
// Russian is picked: the switch renames the empty "ENG" to "ENG_BACKUP" and the empty "RUS" to "ENG", and the files
// then land by their paths, in "ENG" and a new "RUS". The "ENG_BACKUP" left behind holds no English files: the next
// Download, which finds nothing else to remove, removes it, so that English picked later leaves the English files in
// "ENG" instead of putting the empty folder in their place.
TEST_F(LanguageChangeDuringADownload, AnEmptyEnglishBackupLeftByAPickDuringAFirstInstallGoesWithTheNextDownload) {
    set_up("zerith_classic", classic("1.0.0"));
    for (const auto& f : served_.files) {
        test::Reply held = test::Reply::bytes(f.content);
        held.hold_head = true;
        held.hold_gate = "heads";
        api_.script_file(f.uuid, {held});
    }
    auto run = start_download();
    ASSERT_EQ(api_.wait_at_gate("heads", served_.files.size()), served_.files.size());
    for (const char* language : {"ENG", "RUS"})
        ASSERT_TRUE(fs::is_directory(folder() / "l10n" / language) && fs::is_empty(folder() / "l10n" / language))
            << language;
    ASSERT_EQ(pick("rus"), Json(nullptr));
    ASSERT_TRUE(fs::is_directory(folder() / "l10n/ENG_BACKUP") && fs::is_empty(folder() / "l10n/ENG_BACKUP"));
    api_.open_gate("heads");
    expect_ended(run);
    EXPECT_THAT(summary(), HasSubstr(ChangeShown));

    download_again_completes();
    ASSERT_EQ(pick("enu"), Json(nullptr));
    expect_whole();
    EXPECT_EQ(language_files(), served_language_files());
    EXPECT_EQ(record(), (config::Installation{"zerith_classic", "1.0.0"}));
}

// Russian picked for an installed game whose start does not put the language back: Zerith Classic's "ENG" then holds
// the Russian files, of their English twins' sizes, and "ENG_BACKUP" the English ones; World of Warcraft's "L10N/ENU"
// holds the Russian files copied over the English ones. A repair of the recorded version tells them apart by their
// content: it puts the manifest's files back in the language folder, fetching only those, and records the version; a
// second repair, and one after English is picked again, find every file in place.
TEST_F(LanguageChangeDuringADownload, ARepairAfterARussianPickTellsTheLanguageFilesByTheirContent) {
    struct Case {
        std::string id;
        test::Game game;
        std::string top;      // the language folder
        std::string english;  // a file the pick gives Russian text
        std::string russian;  // the served file whose text it gets
    };
    const Case cases[] = {
        {"zerith_classic", classic("1.0.0"), "l10n", "l10n/ENG/text_0.txt", "l10n/RUS/text_0.txt"},
        {"wow", world_of_warcraft("1.0.0"), "L10N", "L10N/ENU/text_0.txt", "!LANG_RUS/ENU/text_0.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        fs::remove_all(folder());
        c.game.write_to(folder());
        ASSERT_TRUE((config::Installation{c.id, "1.0.0"}.save_to_dir(folder())));
        set_up(c.id, c.game);
        api_.clear_requests();
        ASSERT_EQ(pick("rus"), Json(nullptr));
        ASSERT_EQ(test::read_file(folder() / c.english), find(c.russian)->content);

        for (const char* repair : {"the repair after the pick", "a second repair"}) {
            SCOPED_TRACE(repair);
            download_again_completes();
            EXPECT_EQ(language_files(c.top), served_language_files(c.top));
            EXPECT_EQ(requests_for(GameBin), 0u);
        }
        EXPECT_EQ(requests_for(c.english), 1u);

        ASSERT_EQ(pick("enu"), Json(nullptr));
        api_.clear_requests();
        download_again_completes();
        EXPECT_EQ(language_files(c.top), served_language_files(c.top));
        EXPECT_TRUE(api_.requests_to("/files").empty());
    }
}

// A first install of World of Warcraft: Russian is picked once the language files are in place, which replaces the
// folder the download made. No version is recorded; the next Download completes the game.
TEST_F(LanguageChangeDuringADownload, AChangeOfFoldersTheDownloadMadeIsSeen) {
    set_up("wow", world_of_warcraft("1.0.0"));
    hold(GameBin, "end");
    auto run = start_download();
    ASSERT_EQ(api_.wait_at_gate("end", 1), 1u);
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& f : served_.files)
            if (f.game_path != GameBin &&
                !(fs::exists(folder() / f.game_path) && test::read_file(folder() / f.game_path) == f.content))
                return false;
        return true;
    }));
    ASSERT_EQ(pick("rus"), Json(nullptr));
    api_.open_gate("end");
    expect_ended(run);
    EXPECT_THAT(summary(), HasSubstr(ChangeShown));
    EXPECT_EQ(record(), (config::Installation{"wow", std::nullopt}));
    download_again_completes();
}

// A second launcher picks Russian for World of Warcraft while an update waits for its Russian sources: the pick's copy
// reads the older version's sources and is then held up (by a drive among them that does not answer) until the update
// has ended, after which it puts them in "L10N". The update's record may name the new version only over the new
// version's Russian files; otherwise the next Download puts the files right and records it.
TEST_F(LanguageChangeDuringADownload, APickWhoseCopyOutlastsAnUpdateLeavesNoNewVersionOverOlderFiles) {
    const fs::path check = home_.home() / "drive check";
    fs::create_directories(check);
    if (auto can = process::run({.program = QM_STOPPED_FUSE_MOUNT_PATH, .args = {"--check", check.string()}});
        !can || can->status.code != 0)
        GTEST_SKIP() << "no FUSE drive can be made here: " << (can ? can->err : can.error());

    std::future<app::CommandResult> run;
    ASSERT_NO_FATAL_FAILURE(start_world_of_warcraft_update(run));
    // After the language files' folder in name order, so the copy has read them when it comes to the drive.
    const fs::path drive = folder() / "!LANG_RUS/zz_stall";
    fs::create_directory(drive);
    PickHeldAtADrive pick{drive, {{"language", "rus"}, {"gameId", "wow"}}, api_.url()};
    // The copy has come to the drive once it has made the drive's folder in its staging folder.
    const fs::path staging = folder() / game::LanguageStagingName;
    ASSERT_TRUE(test::eventually([&] { return fs::is_directory(staging / drive.filename()); }));
    EXPECT_TRUE(holds(staging, world_of_warcraft("1.0.0"), "!LANG_RUS"));
    EXPECT_TRUE(holds(folder() / "L10N", served_, "L10N"));
    api_.open_gate("languages");
    api_.open_gate("end");
    expect_ended(run);

    const auto [answer, log] = pick.let_go();
    EXPECT_EQ(answer, "null\n") << log;
    if (record() == config::Installation{"wow", "2.0.0"}) {
        EXPECT_TRUE(holds(folder() / "L10N", served_, "!LANG_RUS"));
    } else {
        download_again_completes();
    }
}

// A pick of Russian during an update of World of Warcraft that fails in its copy (a named pipe among the sources,
// which the copy refuses) after telling the download: the folders go back as they were, the update's record names
// its version only over its own files, and the next Download completes the game.
TEST_F(LanguageChangeDuringADownload, APickThatFailsInItsCopyDuringAnUpdateLeavesTheGameToComplete) {
    std::future<app::CommandResult> run;
    ASSERT_NO_FATAL_FAILURE(start_world_of_warcraft_update(run));
    ASSERT_EQ(::mkfifo((folder() / "!LANG_RUS/zz_pipe").c_str(), 0600), 0);
    EXPECT_THAT(pick("rus").dump(), HasSubstr("a named pipe"));
    api_.open_gate("languages");
    api_.open_gate("end");
    expect_ended(run);
    if (record() == config::Installation{"wow", "2.0.0"}) {
        expect_whole();
    }
    download_again_completes();
}

// Nothing else is a change: a link at a language folder that the repair replaces by a real folder, a pick that moves
// no folder, and a pick refused because another task holds the language lock.
TEST_F(LanguageChangeDuringADownload, WhatIsNoChangeLeavesTheRepairComplete) {
    const test::ShortLanguageLockWait short_wait{test::scaled(std::chrono::milliseconds{200})};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string settings_language;
        std::function<void()> during;
    };
    const fs::path outside = home_.home() / "outside";
    const auto link = [&](const std::string& relative) {
        return [&, relative] {
            fs::create_directories(outside);
            fs::rename(folder() / relative, outside / "linked");
            fs::create_directory_symlink(outside / "linked", folder() / relative);
        };
    };
    const auto outside_files = [&] {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(outside, ec); !ec && it != decltype(it){}; it.increment(ec))
            out[it->path().string()] = it->is_regular_file() ? test::read_file(it->path()) : "/";
        return out;
    };
    const Case cases[] = {
        {"l10n/RUS a link", link("l10n/RUS"), "enu", [] {}},
        {"l10n a link", link("l10n"), "enu", [] {}},
        // The settings keep Russian after a Download put the English folders back.
        {"English picked for Classic in English", [] {}, "rus", [&] { EXPECT_EQ(pick("enu"), Json(nullptr)); }},
        {"a pick refused while another task holds the language lock", [] {}, "enu",
         [&] {
             test::OtherProcessLock other{folder() / game::LanguageLockName};
             EXPECT_THAT(pick("rus").dump(), HasSubstr(short_wait.still_held()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        fs::remove_all(outside);
        const test::Game game = classic("1.0.0");
        game.write_to(folder());
        fs::remove(folder() / GameBin);
        ASSERT_TRUE((config::Installation{"zerith_classic", "1.0.0"}.save_to_dir(folder())));
        set_up("zerith_classic", game, c.settings_language);
        c.arrange();
        const auto linked = outside_files();
        hold(GameBin, c.what);
        test::LogCapture logs;

        auto run = start_download();
        ASSERT_EQ(api_.wait_at_gate(c.what, 1), 1u);
        c.during();
        api_.open_gate(c.what);
        expect_ended(run);
        const auto s = nlohmann::json::parse(summary());
        EXPECT_EQ(s["failed_files"], 0) << s;
        EXPECT_THAT(summary(), Not(HasSubstr(ChangeShown)));
        EXPECT_THAT(logs.matching("[WARN]"), Not(::testing::Contains(HasSubstr("language was switched"))));
        expect_whole();
        EXPECT_EQ(record(), (config::Installation{"zerith_classic", "1.0.0"}));
        EXPECT_EQ(outside_files(), linked);
    }
}

}  // namespace
}  // namespace qm::download
