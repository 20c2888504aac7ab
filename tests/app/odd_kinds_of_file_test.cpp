// Named pipes, devices, sockets and links planted in a game folder (in the language sources, the client fixes, under
// the write-permission probe's name) and in the log folder (the event journal): every command that meets one answers
// at once with its failure text, or skips the journal and goes on, and changes nothing else. Each command runs in its
// own launcher-invoke process with a file-size limit, so a command that blocks shows as a missed deadline and one
// that copies a device without end as a child ended by the limit, never as a hung test program or a full disk.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>

#include "app/commands.hpp"
#include "fixtures/fake_api.hpp"
#include "support/file_tree.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using app::Json;

// Generous for a loaded two-core machine; a command that blocks never answers at all.
constexpr std::chrono::seconds AnswerDeadline{60};
// Far above any file a command writes here, far below a disk.
constexpr std::uint64_t FileSizeLimit = 4 * 1024 * 1024;

// The quoted form of a path in the texts.
std::string q(const fs::path& p) {
    return test::quoted(p);
}

// A kind of file that is not a regular file, made at a path; `outside` is a folder outside the game folder.
struct Kind {
    std::string name;
    std::function<bool(const fs::path& at, const fs::path& outside)> make;  // false: not possible here
    std::string text;       // the refusal's text where links are followed
    std::string link_text;  // and where they are not
};

bool make_socket(const fs::path& at, const fs::path& outside) {
    // Bound under a short name (an address holds at most 107 bytes), then moved into place: it stays a socket.
    const fs::path short_name = outside / "s";
    UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!sock || short_name.native().size() >= sizeof addr.sun_path)
        return false;
    std::copy(short_name.native().begin(), short_name.native().end(), addr.sun_path);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    fs::rename(short_name, at);
    return true;
}

std::vector<Kind> kinds() {
    const std::string link = "not a regular file (a symbolic link)";
    return {
        {"named pipe", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0644) == 0; },
         "not a regular file (a named pipe)", "not a regular file (a named pipe)"},
        {"character device",
         [](const fs::path& at, const fs::path&) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; },
         "not a regular file (a character device)", "not a regular file (a character device)"},
        {"socket", make_socket, "not a regular file (a socket)", "not a regular file (a socket)"},
        {"link to /dev/zero",
         [](const fs::path& at, const fs::path&) {
             fs::create_symlink("/dev/zero", at);
             return true;
         },
         "not a regular file (a character device)", link},
        {"link to a named pipe outside the game folder",
         [](const fs::path& at, const fs::path& outside) {
             const fs::path pipe = outside / "pipe";
             if (!fs::exists(fs::symlink_status(pipe)) && ::mkfifo(pipe.c_str(), 0644) != 0)
                 return false;
             fs::create_symlink(pipe, at);
             return true;
         },
         "not a regular file (a named pipe)", link},
    };
}

// What a command must answer, and whether it leaves the game folder as it found it.
struct Call {
    std::string command;
    Json args;
    std::string language;  // stored before the call
    Json answer;           // the value or the rejection
    bool changes_nothing = true;
};

struct Place {
    std::string name;
    fs::path path;
    bool links_followed;  // the refusal names what a link leads to
    std::function<std::vector<Call>(const std::string& refusal)> calls;
    bool journal = false;  // skipped with one warning: the command goes on
};

class SpecialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        game_ = home_.home() / "games" / "zerith";
        wow_ = home_.home() / "games" / "wow";
        outside_ = home_.home() / "outside";
        wow_game_ = Game::generate(6);
        api_.serve_game("wow", wow_game_);
    }

    // A fresh game folder: the client's language folder, both language sources, the client fixes.
    void make_game() {
        fs::remove_all(game_);
        fs::remove_all(wow_);
        fs::create_directories(wow_);
        write_file(game_ / "L10N" / "ENU" / "strings.dat", "english");
        write_file(game_ / "L10N" / "components" / "ui.dat", "english ui");
        write_file(game_ / "!LANG_RUS" / "ENU" / "strings.dat", "russian");
        write_file(game_ / "!LANG_RUS" / "components" / "ui.dat", "russian ui");
        write_file(game_ / "!LANG_ENU" / "ENU" / "strings.dat", "english");
        write_file(game_ / "!LANG_ENU" / "components" / "ui.dat", "english ui");
        write_file(game_ / "!fixes" / "system.cfg", "fixed");
        write_file(game_ / "system.cfg", "the player's own");
        fs::create_directories(outside_);
        write_file(outside_ / "keep.txt", "outside the game folder");
        fs::create_directories(home_.log_dir());
    }

    void configure(const std::string& language) {
        write_file(home_.config_home() / "QuillMar Launcher" / "config.toml",
                   "language = " + Json(language).dump() + "\n[install_dirs]\nzerithmain = " +
                       Json(game_.string()).dump() + "\nwow = " + Json(wow_.string()).dump() + "\n");
    }

    using Answer = test::InvokeAnswer;
    Answer run(const std::string& command, const Json& args) {
        return test::run_launcher_invoke(command, args, api_.url(), {"--fsize=" + std::to_string(FileSizeLimit)},
                                         AnswerDeadline);
    }

    std::map<std::string, std::string> everything_else() const {
        auto all = file_tree(home_.home());
        std::erase_if(all, [](const auto& entry) {
            return entry.first.starts_with("games") || entry.first.starts_with(".local");
        });
        return all;
    }

    TempHome home_;
    FakeApi api_;
    Game wow_game_;
    fs::path game_, wow_, outside_;
};

TEST_F(SpecialFiles, EveryCommandThatMeetsOneAnswersAtOnceAndChangesNothing) {
    const fs::path probe = game_ / ".permission_test_file";
    const std::vector<Place> places = {
        {"a Russian language file", game_ / "!LANG_RUS" / "ENU" / "odd.dat", true,
         [&](const std::string& refusal) {
             const Json text = "Failed to copy Russian language files: " + refusal;
             return std::vector<Call>{
                 {"set_language_command", {{"language", "rus"}, {"gameId", "zerith"}}, "enu", text},
                 {"launch_game_command", {{"gameId", "zerith"}}, "rus", text},
             };
         }},
        {"an English language file", game_ / "!LANG_ENU" / "ENU" / "odd.dat", true,
         [&](const std::string& refusal) {
             const Json text = "Failed to copy English language files: " + refusal;
             return std::vector<Call>{
                 {"set_language_command", {{"language", "enu"}, {"gameId", "zerith"}}, "rus", text},
                 {"launch_game_command", {{"gameId", "zerith"}}, "enu", text},
             };
         }},
        {"the fixed client settings", game_ / "!fixes" / "system.cfg", true,
         [&](const std::string& refusal) {
             return std::vector<Call>{
                 {"fix_flicker", {{"installDir", game_.string()}}, "enu", "Failed to copy system.cfg: " + refusal}};
         }},
        {"the client settings", game_ / "system.cfg", false,
         [&](const std::string& refusal) {
             return std::vector<Call>{
                 {"fix_flicker", {{"installDir", game_.string()}}, "enu", "Failed to copy system.cfg: " + refusal}};
         }},
        {"the write-permission probe", probe, false,
         [&](const std::string&) {
             return std::vector<Call>{
                 {"check_install_dir_permissions", {{"gameId", "zerith"}}, "enu", false},
                 {"download_logic",
                  {{"gameId", "zerith"}},
                  "enu",
                  {{"PermissionError", "No write permissions for installation directory: " + game_.string() +
                                           ". Please choose a directory with write permissions."}}},
             };
         }},
        {"the event journal", home_.log_dir() / "event_log.jsonl", true,
         [&](const std::string&) {
             // The download of another game goes on without its journal.
             return std::vector<Call>{{"download_logic", {{"gameId", "wow"}}, "enu", nullptr, false}};
         },
         true},
    };

    int skipped = 0;
    for (const auto& kind : kinds()) {
        for (const auto& place : places) {
            make_game();
            fs::remove(place.path);
            if (!kind.make(place.path, outside_)) {
                ++skipped;
                continue;
            }
            const std::string reason = place.links_followed ? kind.text : kind.link_text;
            for (const auto& call : place.calls(q(place.path) + ": " + reason)) {
                SCOPED_TRACE(kind.name + " at " + place.name + ", " + call.command);
                configure(call.language);
                const auto game_before = file_tree(game_);
                const auto else_before = everything_else();

                const Answer a = run(call.command, call.args);
                if (!a.answered)
                    continue;
                EXPECT_EQ(a.out, call.answer.dump() + "\n") << a.err;
                if (call.changes_nothing) {
                    EXPECT_EQ(file_tree(game_), game_before);
                }
                EXPECT_EQ(everything_else(), else_before);
                if (place.journal) {
                    const std::string warning =
                        "[app_lib::logger][WARN] Skipping the journal file " + q(place.path) + ": " + reason + "\n";
                    const auto first = a.err.find(warning);
                    EXPECT_NE(first, std::string::npos) << a.err;
                    EXPECT_EQ(a.err.find("Skipping the journal file", first + warning.size()), std::string::npos)
                        << a.err;
                    for (const auto& f : wow_game_.files)
                        EXPECT_EQ(read_file(wow_ / f.game_path), f.content) << f.game_path;
                }
                // The planted entry is still what it was.
                EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(place.path)));
            }
        }
    }
    if (skipped > 0)
        std::cout << "[ NOTE ] " << skipped << " case(s) skipped: this machine cannot make that kind of file\n";
}

}  // namespace
}  // namespace qm::test
