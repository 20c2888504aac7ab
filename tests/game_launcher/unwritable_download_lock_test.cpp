// A language pick for a game folder whose download lock file the player cannot write (another user's file, an
// immutable one), or whose language lock the player cannot hold: a pick of Zerith Classic or World of Warcraft tells a
// running download of the same folder by appending to that file, under the language lock, so it must stop while a
// process holds the file, and where it cannot tell whether one does or cannot hold the language lock; it must not stop
// for a file that it can read and nobody holds. The main edition's launch copies its language files again, so its pick
// never looks at the file. English and Russian files have equal sizes at the same paths, so that only their content
// tells them apart.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "download/download_lock.hpp"
#include "download/install_fixture.hpp"
#include "game/language_lock.hpp"
#include "game_launcher/fake_games.hpp"
#include "support/download_lock_texts.hpp"
#include "support/file_tree.hpp"
#include "support/immutable_mark.hpp"
#include "support/invoke.hpp"
#include "support/other_process_lock.hpp"

namespace qm::game_launcher {
namespace {

namespace fs = std::filesystem;
using app::Json;
using ::testing::HasSubstr;

constexpr int FilesPerLanguage = 4;
const std::string GameBin = "bin/game.bin";
const std::string Eperm = "Operation not permitted (os error 1)";
const std::string EaccesOfAnotherUser = "Permission denied (os error 13); the file belongs to another user";

// A game as the page and the settings name it, and how its pick changes the language folders.
struct GameKind {
    const char* what = "";
    std::string game_id;         // the page's name, and the launcher API's
    std::string application_id;  // the settings' and the record's
    bool classic = false;        // renames "l10n/RUS" to "l10n/ENG"; otherwise copies "!LANG_RUS" into "L10N"
};
const GameKind Classic{"Zerith Classic", "zerith_classic", "zerith_classic", true};
const GameKind WorldOfWarcraft{"World of Warcraft", "wow", "wow", false};
const GameKind MainEdition{"the main edition", "zerith", "zerithmain", false};

std::string english_text(int n) {
    return fmt::format("ENG text {}", n);
}
std::string russian_text(int n) {
    return fmt::format("RUS text {}", n);
}

// The file of the active language that the game reads: English until a pick to Russian.
std::string active_file(const GameKind& kind, int n) {
    return fmt::format("{}/text_{}.txt", kind.classic ? "l10n/ENG" : "L10N/ENU", n);
}

// Version 1.0.0 of the game, in English, with its Russian files beside.
test::Game game_files(const GameKind& kind) {
    test::Game game;
    game.version = "1.0.0";
    auto add = [&](const std::string& path, const std::string& content) {
        // The same path keeps its uuid from one case to the next.
        const auto uuid = fmt::format("{:08x}-0000-4000-8000-000000000000", std::hash<std::string>{}(path)&0xffffffffu);
        game.files.push_back({path, content, uuid});
    };
    for (int n = 0; n < FilesPerLanguage; ++n) {
        add(active_file(kind, n), english_text(n));
        if (kind.classic) {
            add(fmt::format("l10n/RUS/text_{}.txt", n), russian_text(n));
        } else {
            add(fmt::format("!LANG_ENU/ENU/text_{}.txt", n), english_text(n));
            add(fmt::format("!LANG_RUS/ENU/text_{}.txt", n), russian_text(n));
        }
    }
    add(GameBin, std::string(3000, 'b'));
    return game;
}

enum class Player { Root, AnotherUser };

class UnwritableDownloadLock : public download::InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: every case has files of another user, or the immutable mark (chattr +i)";
    }

    // `kind` in `game` with its files in English, English stored in the settings, and the launcher API serving it.
    void set_up(const GameKind& kind, const fs::path& game) {
        kind_ = kind;
        game_ = game;
        config::reset_config_cache_for_tests();
        config::Config settings;
        settings.install_dirs[kind.application_id] = game.string();
        settings.language = "enu";
        config::save_config(settings);
        served_ = game_files(kind);
        api_.serve_game(kind.game_id, served_);
        served_.write_to(game);
    }
    fs::path lock_file() const { return game_ / download::DownloadLockName; }

    // A launcher of its own, run by `player`, answers `command` for the game. The other user is given the settings it
    // saves and the log folder; nothing when it cannot be run (the test is skipped then).
    std::optional<test::InvokeAnswer> run(Player player, const std::string& command, const Json& args,
                                          const std::vector<std::string>& options = {},
                                          const std::vector<std::string>& wrapper = {}) {
        if (player == Player::Root)
            return test::run_launcher_invoke(command, args, api_.url(), {}, test::SafetyLimit, options, wrapper);
        return test::run_launcher_invoke_as_another_user(
            home_, command, args, api_.url(),
            {.handed_over = {home_.config_home(), home_.data_home()}, .options = options, .wrapper = wrapper});
    }
    Json to_russian() const { return pick_of("rus"); }
    Json pick_of(const std::string& language) const { return {{"language", language}, {"gameId", kind_.game_id}}; }
    // A pick run by `player`: its value, or its rejection; nothing where it cannot be run (skipped).
    std::optional<Json> pick(Player player, const std::string& language, const std::vector<std::string>& wrapper = {}) {
        if (player == Player::Root && wrapper.empty()) {
            const auto answer = call("set_language_command", pick_of(language));
            return answer ? *answer : answer.error();
        }
        const auto picked = run(player, "set_language_command", pick_of(language), {}, wrapper);
        if (!picked)
            return std::nullopt;
        EXPECT_TRUE(picked->answered) << picked->err;
        const auto answer = Json::parse(picked->out, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << picked->out << picked->err;
        return answer;
    }
    // The lock file as `player` meets it: for root, a file nobody may write (the immutable mark); for another user,
    // root's file of mode 0600 in the player's own game folder. False where the mark cannot be set.
    bool make_unwritable(Player player, test::Immutable& marks) {
        if (player == Player::Root)
            return marks.mark(lock_file());
        test::hand_over_to_another_user(game_);
        EXPECT_EQ(::chown(lock_file().c_str(), 0, 0), 0);
        EXPECT_EQ(::chmod(lock_file().c_str(), 0600), 0);
        return true;
    }
    static std::string refusal_of(Player player) { return player == Player::Root ? Eperm : EaccesOfAnotherUser; }
    // Points the settings' folder of the game at `folder` (another view of the same files).
    void install_at(const fs::path& folder) {
        config::reset_config_cache_for_tests();
        config::Config settings = config::get_config_cached();
        settings.install_dirs[kind_.application_id] = folder.string();
        config::save_config(settings);
    }

    // The file of the game on its way: its request waits at the gate `gate` until the test opens it.
    void hold(const std::string& path, const std::string& gate) {
        for (const auto& f : served_.files)
            if (f.game_path == path) {
                test::Reply held = test::Reply::bytes(f.content);
                held.hold_after = 5;
                held.hold_gate = gate;
                api_.script_file(f.uuid, {held});
            }
    }
    // A Download of the game in this launcher, the player's own (root).
    std::future<app::CommandResult> start_download() {
        auto done = std::make_shared<std::promise<app::CommandResult>>();
        auto result = done->get_future();
        app::dispatch(app::command_table(), shell_, "download_logic", Json{{"gameId", kind_.game_id}},
                      [done](app::CommandResult r) { done->set_value(std::move(r)); });
        return result;
    }
    static void expect_ended(std::future<app::CommandResult>& run) {
        ASSERT_EQ(run.wait_for(test::SafetyLimit), std::future_status::ready);
        EXPECT_EQ(run.get(), Json(nullptr));
    }
    // A pick in this launcher: its value, or its rejection.
    Json pick_here() {
        const auto answer = call("set_language_command", to_russian());
        return answer ? *answer : answer.error();
    }

    // The game's active language folder holds the Russian files, every one.
    bool russian_active() const {
        for (int n = 0; n < FilesPerLanguage; ++n) {
            const fs::path file = game_ / active_file(kind_, n);
            if (!fs::exists(file) || test::read_file(file) != russian_text(n))
                return false;
        }
        return true;
    }
    // Every file of the game is in place with the manifest's content, and the record names the version.
    void expect_downloaded() const {
        for (const auto& f : served_.files) {
            const fs::path p = game_ / f.game_path;
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << f.game_path;
            EXPECT_EQ(test::read_file(p), f.content) << f.game_path;
        }
        EXPECT_FALSE(fs::exists(game_ / "l10n" / "ENG_BACKUP"));
        const auto record = config::Installation::read_from_file(game_);
        EXPECT_EQ(record ? std::optional{*record} : std::nullopt,
                  (config::Installation{kind_.application_id, "1.0.0"}));
    }
    // What a pick may change: the game folder but for the file a held download writes into.
    std::map<std::string, std::string> pick_folders() const {
        auto tree = test::file_tree(game_);
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("bin"); });
        return tree;
    }

    GameKind kind_;
    fs::path game_;
    test::Game served_;
};

// A lock file that the pick can read and no process holds is left over (by a launcher that was killed, or by a download
// of another user that could not delete it): no download reads a mark there, so the pick goes on without one, and says
// so in the log. The player's own Download then completes beside it (it cannot delete the file either) and puts the
// English files back, and a second pick goes on as the first did.
TEST_F(UnwritableDownloadLock, ALeftoverNoProcessHoldsStopsNoPick) {
    enum class Leftover { InAStickyFolder, Immutable, ImmutableWhereFlockIsRefused };
    struct Case {
        const char* what;
        Leftover leftover;
        Player player;
        std::string error;  // why the mark cannot be written
        bool download;      // the player's Download and a second pick follow the pick
    };
    const Case cases[] = {
        {"another user's file in a sticky folder", Leftover::InAStickyFolder, Player::AnotherUser, EaccesOfAnotherUser,
         true},
        {"a file nobody may write", Leftover::Immutable, Player::Root, Eperm, true},
        // A file system that keeps no locks: the pick alone, since no download could hold the file there.
        {"a file nobody may write where flock is refused", Leftover::ImmutableWhereFlockIsRefused, Player::Root, Eperm,
         false},
    };
    int skipped = 0;
    for (const GameKind& kind : {Classic, WorldOfWarcraft})
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.what, c.what));
            set_up(kind, home_.home() / "games" / fmt::format("{} {}", kind.game_id, static_cast<int>(c.leftover)));
            // A record without a version: the Download reads every file rather than keep one by its size.
            ASSERT_TRUE((config::Installation{kind.application_id, std::nullopt}.save_to_dir(game_)));
            const fs::path lock = test::write_file(lock_file(), "");
            test::Immutable marks;
            switch (c.leftover) {
                case Leftover::InAStickyFolder:
                    // Anyone may add to the folder; only a file's owner may delete it.
                    test::hand_over_to_another_user(game_);
                    ASSERT_EQ(::chown(game_.c_str(), 0, 0), 0);
                    ASSERT_EQ(::chmod(game_.c_str(), 01777), 0);
                    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
                    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
                    break;
                case Leftover::Immutable:
                case Leftover::ImmutableWhereFlockIsRefused:
                    if (!marks.mark(lock)) {
                        ++skipped;
                        continue;
                    }
                    break;
            }
            const bool no_locks = c.leftover == Leftover::ImmutableWhereFlockIsRefused;
            const std::vector<std::string> wrapper =
                no_locks ? std::vector<std::string>{QM_REFUSE_SYSCALL_PATH, "flock", "ENOLCK"}
                         : std::vector<std::string>{};
            const std::string left_alone = "[app_lib][INFO] " + test::quoted(lock) + " cannot be written (" + c.error +
                                           "), and no process of this machine was found holding it: no download of " +
                                           test::quoted(game_) + " is told of the change";

            const auto picked = run(c.player, "set_language_command", to_russian(), {}, wrapper);
            if (!picked)
                continue;  // skipped
            EXPECT_EQ(picked->out, "null\n") << picked->err;
            EXPECT_THAT(picked->err, HasSubstr(left_alone));
            EXPECT_TRUE(russian_active());
            if (no_locks) {
                EXPECT_THAT(picked->err, HasSubstr("without their lock: No locks available (os error 37)"));
            }
            if (!c.download)
                continue;

            const auto downloaded = run(c.player, "download_logic", {{"gameId", kind.game_id}}, {"--no-fixed-pauses"});
            ASSERT_TRUE(downloaded);
            EXPECT_EQ(downloaded->out, "null\n") << downloaded->err;
            expect_downloaded();
            ASSERT_TRUE(fs::exists(lock));

            const auto again = run(c.player, "set_language_command", to_russian());
            ASSERT_TRUE(again);
            EXPECT_EQ(again->out, "null\n") << again->err;
            EXPECT_THAT(again->err, HasSubstr(left_alone));
            EXPECT_TRUE(russian_active());
        }
    if (skipped > 0)
        std::cout << "[ NOTE ] " << skipped
                  << " case(s) skipped: this file system does not take the immutable mark (chattr +i)\n";
}

// A download runs (a repair of the recorded version, waiting for its last file) and holds its lock file, which the
// picking player cannot write: the pick cannot tell it, so it stops before anything moves and says why. The download
// then records its version, every file the manifest's, and deletes its file. Another user picks in a sticky folder of
// root's, where it can hold the language lock.
TEST_F(UnwritableDownloadLock, ADownloadHoldingAFileThePickCannotWriteStopsThePick) {
    struct Case {
        const char* what;
        Player player;  // who picks; the download is this launcher's, run by root
        std::string error;
    };
    const Case cases[] = {
        {"the player's own download, its file immutable", Player::Root, Eperm},
        {"another user's download", Player::AnotherUser, EaccesOfAnotherUser},
    };
    int skipped = 0;
    for (const GameKind& kind : {Classic, WorldOfWarcraft})
        for (const Case& c : cases) {
            const std::string what = fmt::format("{}, {}", kind.what, c.what);
            SCOPED_TRACE(what);
            set_up(kind, home_.home() / "games" / what);
            fs::remove(game_ / GameBin);
            ASSERT_TRUE((config::Installation{kind.application_id, "1.0.0"}.save_to_dir(game_)));
            hold(GameBin, what);
            auto download = start_download();
            ASSERT_EQ(api_.wait_at_gate(what, 1), 1u);
            ASSERT_TRUE(fs::exists(lock_file()));
            if (c.player == Player::AnotherUser)
                ASSERT_EQ(::chmod(game_.c_str(), 01777), 0);
            test::Immutable marks;
            if (c.player == Player::Root && !marks.mark(lock_file())) {
                ++skipped;
                api_.open_gate(what);
                expect_ended(download);
                continue;
            }
            const auto before = pick_folders();
            const Json refused(test::held_lock_file_text(lock_file(), c.error));

            if (c.player == Player::Root) {
                EXPECT_EQ(pick_here(), refused);
            } else if (const auto picked = run(c.player, "set_language_command", to_russian())) {
                EXPECT_EQ(picked->out, refused.dump() + "\n") << picked->err;
            }
            EXPECT_EQ(pick_folders(), before);

            marks.clear();
            api_.open_gate(what);
            expect_ended(download);
            expect_downloaded();
            EXPECT_FALSE(fs::exists(lock_file()));
        }
    if (skipped > 0)
        std::cout << "[ NOTE ] " << skipped
                  << " case(s) skipped: this file system does not take the immutable mark (chattr +i)\n";
}

// The main edition's launch copies its language files again, so its pick never tells a download: a lock file it could
// not write stops it neither while a download of it runs nor when none does.
TEST_F(UnwritableDownloadLock, TheMainEditionNeverLooksAtTheLockFile) {
    for (const bool download_runs : {true, false}) {
        const std::string what = download_runs ? "a download runs" : "no download runs";
        SCOPED_TRACE(what);
        set_up(MainEdition, home_.home() / "games" / what);
        std::optional<std::future<app::CommandResult>> download;
        if (download_runs) {
            fs::remove(game_ / GameBin);
            ASSERT_TRUE((config::Installation{MainEdition.application_id, "1.0.0"}.save_to_dir(game_)));
            hold(GameBin, what);
            download = start_download();
            ASSERT_EQ(api_.wait_at_gate(what, 1), 1u);
            ASSERT_TRUE(fs::exists(lock_file()));
        } else {
            test::write_file(lock_file(), "");
        }
        test::Immutable marks;
        const bool marked = marks.mark(lock_file());
        if (marked) {
            test::LogCapture logs;
            EXPECT_EQ(pick_here(), Json(nullptr));
            EXPECT_TRUE(russian_active());
            EXPECT_FALSE(logs.contains(test::quoted(lock_file()) + " cannot be written"));
        } else {
            std::cout << "[ NOTE ] skipped: this file system does not take the immutable mark (chattr +i)\n";
        }
        marks.clear();
        if (download) {
            api_.open_gate(what);
            expect_ended(*download);
        }
    }
}

// A FUSE file system whose daemon takes flock itself (bindfs --enable-lock-forwarding) keeps the locks out of the
// kernel's lock table: the pick takes its language lock there all the same, and a held lock file it cannot write stops
// it, told by the shared lock it tries where it can read the file, and as a file it cannot tell where it cannot.
TEST_F(UnwritableDownloadLock, AHeldFileOnADriveWhoseDaemonKeepsTheLocksStopsThePick) {
    if (!process::find_in_path("bindfs") || !process::find_in_path("unshare"))
        GTEST_SKIP() << "needs bindfs and unshare";
    // Mounts the first argument on the second, in a mount namespace of its own, for the rest of the command line.
    const std::string script =
        "back=$1 drive=$2; shift 2; "
        "bindfs --multithreaded --enable-lock-forwarding -o allow_other \"$back\" \"$drive\" || exit 77; "
        "\"$@\"; status=$?; umount \"$drive\"; exit $status";
    const auto on_drive = [&](const fs::path& back, const fs::path& drive) {
        return std::vector<std::string>{"unshare", "--mount", "sh", "-c", script, "sh", back.native(), drive.native()};
    };
    {
        test::TempDir probe;
        fs::create_directories(probe.path() / "drive");
        auto mounted = process::run({.program = "unshare",
                                     .args = {"--mount", "sh", "-c", script, "sh", probe.path().native(),
                                              (probe.path() / "drive").native(), "true"}});
        if (!mounted || !mounted->status.success())
            GTEST_SKIP() << "no FUSE drive can be mounted here";
    }
    for (const GameKind& kind : {Classic, WorldOfWarcraft})
        for (const Player player : {Player::Root, Player::AnotherUser}) {
            const std::string what =
                fmt::format("{}, picked by {}", kind.what, player == Player::Root ? "root" : "another user");
            SCOPED_TRACE(what);
            set_up(kind, home_.home() / "games" / what);
            const fs::path drive = home_.home() / "drives" / what;
            fs::create_directories(drive);
            install_at(drive);
            test::write_file(lock_file(), "");
            test::OtherProcessLock download{lock_file()};
            test::Immutable marks;
            if (!make_unwritable(player, marks)) {
                std::cout << "[ NOTE ] skipped: this file system does not take the immutable mark (chattr +i)\n";
                continue;
            }
            if (player == Player::AnotherUser)
                fs::permissions(drive, fs::perms::all);
            const auto before = pick_folders();
            const fs::path file = drive / download::DownloadLockName;
            const auto answer = pick(player, "rus", on_drive(game_, drive));
            if (!answer)
                return;  // skipped
            if (player == Player::Root)
                EXPECT_EQ(*answer, Json(test::held_lock_file_text(file, Eperm)));
            else
                EXPECT_EQ(*answer, Json(test::unsure_lock_file_text(file, EaccesOfAnotherUser)));
            EXPECT_EQ(pick_folders(), before);
        }
}

// A sandbox may mask the kernel's lock table with an empty file (or /dev/null): the pick never reads it, so a file it
// cannot read stops it, held or not, and one it can read is told by the shared lock it tries.
TEST_F(UnwritableDownloadLock, AMaskedLockTableTellsNothing) {
    if (!process::find_in_path("unshare"))
        GTEST_SKIP() << "needs unshare";
    test::TempDir masks;
    const fs::path empty = test::write_file(masks.path() / "empty", "");
    fs::permissions(masks.path(), fs::perms::all);
    const auto masked_by = [](const fs::path& mask) {
        return std::vector<std::string>{
            "unshare", "--mount",    "sh", "-c", "mount --bind \"$1\" /proc/locks || exit 77; shift; exec \"$@\"",
            "sh",      mask.native()};
    };
    {
        auto masked = process::run({.program = "unshare",
                                    .args = {"--mount", "sh", "-c",
                                             "mount --bind /dev/null /proc/locks && "
                                             "test ! -s /proc/locks"}});
        if (!masked || !masked->status.success())
            GTEST_SKIP() << "the lock table cannot be masked in a mount namespace here";
    }
    for (const fs::path& mask : {fs::path{"/dev/null"}, empty})
        for (const GameKind& kind : {Classic, WorldOfWarcraft})
            for (const Player player : {Player::Root, Player::AnotherUser})
                for (const bool held : {true, false}) {
                    const std::string what =
                        fmt::format("{}, {}, picked by {}, {}", mask.filename().native(), kind.what,
                                    player == Player::Root ? "root" : "another user", held ? "held" : "a leftover");
                    SCOPED_TRACE(what);
                    set_up(kind, home_.home() / "games" / what);
                    test::write_file(lock_file(), "");
                    std::optional<test::OtherProcessLock> download;
                    if (held)
                        download.emplace(lock_file());
                    test::Immutable marks;
                    if (!make_unwritable(player, marks)) {
                        std::cout << "[ NOTE ] skipped: this file system does not take the immutable mark\n";
                        continue;
                    }
                    const auto before = pick_folders();
                    const auto answer = pick(player, "rus", masked_by(mask));
                    if (!answer)
                        return;  // skipped
                    if (player == Player::AnotherUser) {
                        EXPECT_EQ(*answer, Json(test::unsure_lock_file_text(lock_file(), EaccesOfAnotherUser)));
                        EXPECT_EQ(pick_folders(), before);
                    } else if (held) {
                        EXPECT_EQ(*answer, Json(test::held_lock_file_text(lock_file(), Eperm)));
                        EXPECT_EQ(pick_folders(), before);
                    } else {
                        EXPECT_EQ(*answer, Json(nullptr));
                        EXPECT_TRUE(russian_active());
                    }
                }
}

// A pick that cannot be kept apart from a download moves nothing and says why, whether or not a download runs: one
// that cannot hold the folder's language lock (root's lock file the player cannot open, a folder the player cannot
// make it in), under which a download lists the folder and counts the marks; and one beside a download lock file that
// it can neither write nor read, where nothing the player can look at tells whether a process holds it. The player's
// own Download, which goes on without the language lock, records its version over its own files. A Classic pick that
// moves nothing goes on.
TEST_F(UnwritableDownloadLock, APickThatCannotBeKeptApartFromADownloadMovesNothing) {
    enum class Blocker {
        ForeignLanguageLock,
        ForeignLanguageLockInAStickyFolder,
        ForeignLanguageLockInAFolderOfRoot,
        FolderOfRoot,
        ForeignDownloadLock
    };
    struct Case {
        const char* what;
        Blocker blocker;
        bool held = false;      // ForeignDownloadLock: another process holds it
        bool download = false;  // the player's own Download runs meanwhile
    };
    const Case cases[] = {
        {"root's language lock of mode 0600", Blocker::ForeignLanguageLock},
        {"root's language lock of mode 0600 while the player's Download runs", Blocker::ForeignLanguageLock, false,
         true},
        {"root's language lock of mode 0600 in root's sticky folder", Blocker::ForeignLanguageLockInAStickyFolder},
        {"root's language lock of mode 0600 in a folder of root's", Blocker::ForeignLanguageLockInAFolderOfRoot},
        {"a game folder of root's the player cannot make the language lock in", Blocker::FolderOfRoot},
        {"root's download lock of mode 0600, held", Blocker::ForeignDownloadLock, true},
        {"root's download lock of mode 0600, a leftover", Blocker::ForeignDownloadLock},
    };
    for (const GameKind& kind : {Classic, WorldOfWarcraft})
        for (const Case& c : cases) {
            const std::string what = fmt::format("{}, {}", kind.what, c.what);
            SCOPED_TRACE(what);
            set_up(kind, home_.home() / "games" / what);
            const fs::path language_lock = game_ / game::LanguageLockName;
            auto roots_0600 = [](const fs::path& file) {
                test::write_file(file, "");
                ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
                ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
            };
            std::string refusal;
            std::optional<test::OtherProcessLock> holder;
            const bool roots_folder =
                c.blocker == Blocker::FolderOfRoot || c.blocker == Blocker::ForeignLanguageLockInAFolderOfRoot;
            if (!roots_folder)
                test::hand_over_to_another_user(game_);
            switch (c.blocker) {
                case Blocker::ForeignLanguageLock:
                    roots_0600(language_lock);
                    refusal = test::foreign_language_lock_text(language_lock, "Permission denied (os error 13)");
                    break;
                case Blocker::ForeignLanguageLockInAStickyFolder:
                    roots_0600(language_lock);
                    ASSERT_EQ(::chown(game_.c_str(), 0, 0), 0);
                    ASSERT_EQ(::chmod(game_.c_str(), 01777), 0);
                    refusal = test::foreign_language_lock_text(language_lock, "Permission denied (os error 13)",
                                                               "root (uid 0)", /*only_they_may_remove=*/true);
                    break;
                case Blocker::ForeignLanguageLockInAFolderOfRoot:
                    roots_0600(language_lock);
                    refusal = test::foreign_language_lock_text(language_lock, "Permission denied (os error 13)",
                                                               "root (uid 0)", /*only_they_may_remove=*/true);
                    break;
                case Blocker::FolderOfRoot:
                    refusal = test::no_language_lock_text(game_, "Permission denied (os error 13)");
                    break;
                case Blocker::ForeignDownloadLock:
                    roots_0600(lock_file());
                    if (c.held)
                        holder.emplace(lock_file());
                    refusal = test::unsure_lock_file_text(lock_file(), EaccesOfAnotherUser);
                    break;
            }
            std::future<std::optional<test::InvokeAnswer>> download;
            if (c.download) {
                fs::remove(game_ / GameBin);
                ASSERT_TRUE((config::Installation{kind.application_id, "1.0.0"}.save_to_dir(game_)));
                test::hand_over_to_another_user(game_ / config::InstallationFileName);
                hold(GameBin, what);
                download = std::async(std::launch::async, [&] {
                    return run(Player::AnotherUser, "download_logic", {{"gameId", kind.game_id}},
                               {"--no-fixed-pauses"});
                });
                ASSERT_EQ(api_.wait_at_gate(what, 1), 1u);
            }
            const auto before = pick_folders();

            const auto answer = pick(Player::AnotherUser, "rus");
            if (!answer) {
                if (c.download)
                    api_.open_gate(what);
                return;  // skipped
            }
            EXPECT_EQ(*answer, Json(refusal));
            EXPECT_EQ(pick_folders(), before);
            if (kind.classic) {
                // A pick between two other languages moves nothing, and needs to be kept apart from nothing.
                EXPECT_EQ(pick(Player::AnotherUser, "deu"), Json(nullptr));
                EXPECT_EQ(pick_folders(), before);
            }

            if (c.download) {
                api_.open_gate(what);
                const auto downloaded = download.get();
                ASSERT_TRUE(downloaded);
                EXPECT_EQ(downloaded->out, "null\n") << downloaded->err;
                EXPECT_THAT(downloaded->err, HasSubstr("without their lock: Permission denied (os error 13)"));
                expect_downloaded();
            }
        }
}

}  // namespace
}  // namespace qm::game_launcher
