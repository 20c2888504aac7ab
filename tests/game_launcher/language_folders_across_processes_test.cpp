// Two launchers at once, each a launcher-invoke process (the real dispatcher) on the same settings file and game
// folder: two language switches, two starts of the main edition, and a repair against the fake launcher API beside a
// switch. After every round in which a command answered null the language folders hold one language whole, no game
// starts on half a language, and no file of the game is missing after a repair.
//
// The rounds are few by default; QM_LANGUAGE_ROUNDS="SWITCHES LAUNCHES REPAIRS" runs more ("30 16 20").
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>

#include "app/commands.hpp"
#include "config/installation.hpp"
#include "fixtures/fake_api.hpp"
#include "game_launcher/fake_games.hpp"
#include "support/download_lock_texts.hpp"
#include "support/invoke.hpp"
#include "support/other_process_lock.hpp"
#include "support/temp_home.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using app::Json;

struct Rounds {
    int switches = 6;
    int launches = 1;
    int repairs = 6;
};

Rounds rounds() {
    Rounds r;
    if (const char* env = std::getenv("QM_LANGUAGE_ROUNDS")) {
        std::istringstream in{env};
        in >> r.switches >> r.launches >> r.repairs;
    }
    return r;
}

// How many rounds had one command wait for the other (printed: rounds without contention show nothing).
class Contention {
public:
    explicit Contention(std::string what) : what_(std::move(what)) {}
    ~Contention() {
        std::cout << "[ NOTE ] " << what_ << ": one waited for the other in " << waited_ << " of " << rounds_
                  << " rounds\n";
    }
    void round(std::initializer_list<const InvokeAnswer*> answers) {
        ++rounds_;
        for (const auto* a : answers)
            if (a->err.find("Waiting for another change of the language files") != std::string::npos) {
                ++waited_;
                return;
            }
    }

private:
    std::string what_;
    int rounds_ = 0;
    int waited_ = 0;
};

// The replaced sub-folders of "L10N" and how many files each language has in them: 301 in all.
const std::vector<std::pair<std::string, int>> LanguageFolders = {{"ENU", 150}, {"1_enu", 51}, {"components", 100}};
const std::string ManifestPath = "/manifest/zerith/latest/";

// Both languages name the same files with contents of the same size: a repair of the recorded version, which compares
// by size, keeps the language files whichever language stands.
std::string language_file(const std::string& language, const std::string& folder, int n) {
    std::string content = language + " " + folder + " " + std::to_string(n) + " ";
    content.resize(200, '.');
    return content;
}

class LanguageFoldersAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        game_ = home_.home() / "games" / "zerith";
        starts_ = home_.home() / "starts";
        for (const auto& [folder, count] : LanguageFolders)
            for (int n = 0; n < count; ++n) {
                const fs::path file = fs::path{folder} / ("group" + std::to_string(n % 7)) / ("f" + std::to_string(n));
                write_file(game_ / "!LANG_RUS" / file, language_file("rus", folder, n));
                write_file(game_ / "!LANG_ENU" / file, language_file("enu", folder, n));
                write_file(game_ / "L10N" / file, language_file("enu", folder, n));
            }
        write_file(game_ / "L10N" / "fonts.dat", "shared");
        for (int n = 0; n < 600; ++n)
            write_file(game_ / "data" / ("d" + std::to_string(n % 12)) / ("file" + std::to_string(n)),
                       std::string(64, static_cast<char>('a' + n % 26)));
        write_fake_game();
        game_files_ = Game::from_folder(game_);
        const config::Installation record{"zerithmain", game_files_.version.get<std::string>()};
        ASSERT_TRUE(record.save_to_dir(game_));
        api_.serve_game("zerith", game_files_);
        configure("enu");
    }

    void TearDown() override {
        for (const auto& pid : lines_of(starts_ / "pids"))
            ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
    }

    // The main edition's client: it notes which language the folders held whole when it started, then runs until
    // it is ended. The notes are kept outside the game folder, where a repair does not look.
    void write_fake_game() {
        fs::create_directories(starts_);
        const fs::path game = game_ / "bin32" / "zerith.bin";
        write_file(game,
                   "#!/bin/sh\n"
                   "exec >/dev/null 2>&1 </dev/null\n"
                   "state=partial\n"
                   "for lang in RUS ENU; do\n"
                   "  if diff -r \"!LANG_$lang/ENU\" L10N/ENU && diff -r \"!LANG_$lang/1_enu\" L10N/1_enu &&\n"
                   "     diff -r \"!LANG_$lang/components\" L10N/components; then state=$lang; fi\n"
                   "done\n"
                   "echo \"$state\" >> '" +
                       (starts_ / "states").native() +
                       "'\n"
                       "echo $$ >> '" +
                       (starts_ / "pids").native() +
                       "'\n"
                       "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
                       "tail -f /dev/null &\n"
                       "wait $!\n");
        fs::permissions(game, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    void configure(const std::string& language) {
        write_file(home_.config_home() / "QuillMar Launcher" / "config.toml",
                   "language = " + Json(language).dump() +
                       "\n[install_dirs]\nzerithmain = " + Json(game_.string()).dump() + "\n");
    }

    std::future<InvokeAnswer> start(const std::string& command, const Json& args,
                                    std::vector<std::string> options = {}) {
        return std::async(std::launch::async, [this, command, args, options] {
            return run_launcher_invoke(command, args, api_.url(), {}, SafetyLimit, options);
        });
    }

    // Runs `command` in two launchers at once: both answer null, and once one has, "L10N" holds `language` whole.
    std::array<InvokeAnswer, 2> run_twice_at_once(const std::string& command, const Json& args,
                                                  const std::string& language, Contention& contention) {
        auto first = start(command, args);
        auto second = start(command, args);
        std::array<InvokeAnswer, 2> answers = {first.get(), second.get()};
        contention.round({&answers[0], &answers[1]});
        for (const auto& a : answers)
            EXPECT_EQ(a.out, "null\n") << a.err;
        if (answers[0].out == "null\n" || answers[1].out == "null\n") {
            EXPECT_EQ(language_set_gaps(language), "");
        }
        return answers;
    }

    // What keeps "L10N" from holding `language` ("rus" or "enu") whole; empty when it does.
    std::string language_set_gaps(const std::string& language) const {
        const fs::path source = game_ / (language == "rus" ? "!LANG_RUS" : "!LANG_ENU");
        std::ostringstream gaps;
        for (const auto& [folder, count] : LanguageFolders) {
            int found = 0;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(game_ / "L10N" / folder, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file())
                    continue;
                ++found;
                const fs::path relative = fs::relative(it->path(), game_ / "L10N");
                if (!fs::exists(source / relative) || read_file(it->path()) != read_file(source / relative))
                    gaps << relative.native() << " is not the " << language << " file; ";
            }
            if (found != count)
                gaps << "L10N/" << folder << " holds " << found << " of " << count << " files; ";
        }
        return gaps.str();
    }

    // The game's files that are missing or not of the manifest's size.
    std::vector<std::string> missing_game_files() const {
        std::vector<std::string> missing;
        for (const auto& f : game_files_.files) {
            std::error_code ec;
            if (fs::file_size(game_ / f.game_path, ec) != f.content.size() || ec)
                missing.push_back(f.game_path);
        }
        return missing;
    }

    TempHome home_;
    FakeApi api_;
    Game game_files_;
    fs::path game_, starts_;
};

TEST_F(LanguageFoldersAcrossProcesses, TwoSwitchesAtOnce) {
    Contention contention{"two switches"};
    for (int round = 0; round < rounds().switches; ++round) {
        const std::string language = round % 2 == 0 ? "rus" : "enu";
        SCOPED_TRACE("round " + std::to_string(round) + ", to " + language);
        run_twice_at_once("set_language_command", {{"language", language}, {"gameId", "zerith"}}, language, contention);
    }
}

TEST_F(LanguageFoldersAcrossProcesses, TwoMainEditionStartsAtOnce) {
    Contention contention{"two starts"};
    std::size_t starts = 0;  // games that noted their language
    for (int round = 0; round < rounds().launches; ++round) {
        const std::string language = round % 2 == 0 ? "rus" : "enu";
        SCOPED_TRACE("round " + std::to_string(round) + " in " + language);
        configure(language);
        const auto answers = run_twice_at_once("launch_game_command", {{"gameId", "zerith"}}, language, contention);
        // Each game noted the language it started on.
        const std::size_t earlier = starts;
        for (const auto& a : answers)
            starts += a.out == "null\n" ? 1 : 0;
        ASSERT_TRUE(eventually([&] { return lines_of(starts_ / "pids").size() >= starts; }));
        const auto states = lines_of(starts_ / "states");
        const std::string started_on = language == "rus" ? "RUS" : "ENU";
        for (std::size_t n = earlier; n < states.size(); ++n)
            EXPECT_EQ(states[n], started_on) << "start " << n;
        starts = states.size();
    }
}

// The repair has fetched the manifest and goes on to check the folder as the switch starts: both want the folder at
// the same moment. An earlier switch left its set-aside folder behind (its launcher ended before deleting it).
TEST_F(LanguageFoldersAcrossProcesses, ARepairBesideASwitch) {
    const std::string lost = "data/d3/file3";
    Contention contention{"a repair beside a switch"};
    for (int round = 0; round < rounds().repairs; ++round) {
        const std::string language = round % 2 == 0 ? "rus" : "enu";
        SCOPED_TRACE("round " + std::to_string(round) + ", to " + language);
        write_file(game_ / ".L10N.previous" / "ENU" / "group0" / "f0", language_file("old", "ENU", 0));
        write_file(game_ / "data" / "stale.tmp", "not in the manifest");
        fs::remove(game_ / lost);

        api_.hold(ManifestPath);
        auto repair = start("download_logic", {{"gameId", "zerith"}}, {"--no-fixed-pauses"});
        api_.wait_for_requests(ManifestPath, static_cast<std::size_t>(round + 1));
        auto change = start("set_language_command", {{"language", language}, {"gameId", "zerith"}});
        api_.release(ManifestPath);
        const InvokeAnswer repaired = repair.get();
        const InvokeAnswer switched = change.get();
        contention.round({&repaired, &switched});

        EXPECT_EQ(repaired.out, "null\n") << repaired.err;
        EXPECT_EQ(switched.out, "null\n") << switched.err;
        if (switched.out == "null\n") {
            EXPECT_EQ(language_set_gaps(language), "");
        }
        if (repaired.out == "null\n") {
            EXPECT_EQ(missing_game_files(), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(game_ / "data" / "stale.tmp"));
        }
    }
}

// A game folder the player cannot write cannot hold the lock either: the switch goes on without it, says so, and fails
// at its first change of the folder with the copy's text.
TEST_F(LanguageFoldersAcrossProcesses, AFolderThePlayerCannotWrite) {
    // The other user reads the settings and writes its log folder, but not the game folder.
    const auto r = run_launcher_invoke_as_another_user(home_, "set_language_command",
                                                       {{"language", "rus"}, {"gameId", "zerith"}}, api_.url());
    if (!r)
        return;  // skipped
    EXPECT_EQ(r->out, "\"Failed to copy Russian language files: Permission denied (os error 13)\"\n") << r->err;
    EXPECT_NE(r->err.find("[app_lib][WARN] Working on the language files of " + quoted(game_) +
                          " without their lock: Permission denied (os error 13)"),
              std::string::npos)
        << r->err;
    EXPECT_EQ(language_set_gaps("enu"), "");
}

// Another user's download holds its lock file in a Classic folder that the player may write: the player's pick cannot
// tell it, so it stops before its first rename and says why.
TEST_F(LanguageFoldersAcrossProcesses, ADownloadOfAnotherUserHoldingItsLockFileStopsAClassicPick) {
    const fs::path classic = home_.home() / "classic";
    for (const char* language : {"ENG", "RUS"})
        write_file(classic / "l10n" / language / "text.dat", language);
    write_file(classic / ".download.lock", "");
    fs::permissions(classic, fs::perms::all);
    write_file(home_.config_home() / "QuillMar Launcher" / "config.toml",
               "language = \"enu\"\n[install_dirs]\nzerith_classic = " + Json(classic.string()).dump() + "\n");
    const OtherProcessLock download{classic / ".download.lock"};
    const auto r = run_launcher_invoke_as_another_user(home_, "set_language_command",
                                                       {{"language", "rus"}, {"gameId", "zerith_classic"}}, api_.url());
    if (!r)
        return;  // skipped
    EXPECT_EQ(r->out, Json(held_lock_file_text(classic / ".download.lock",
                                               "Permission denied (os error 13); the file belongs to another user"))
                              .dump() +
                          "\n")
        << r->err;
    EXPECT_EQ(read_file(classic / "l10n" / "ENG" / "text.dat"), "ENG");
    EXPECT_EQ(read_file(classic / "l10n" / "RUS" / "text.dat"), "RUS");
    EXPECT_FALSE(fs::exists(classic / "l10n" / "ENG_BACKUP"));
    EXPECT_EQ(fs::file_size(classic / ".download.lock"), 0u);
}

}  // namespace
}  // namespace qm::test
