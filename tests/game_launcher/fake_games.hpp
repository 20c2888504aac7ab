#pragma once
// Fake games for the launch and watch tests: shell scripts that record how they were started and stay alive for a
// while, a process list that shows only them (other tests' fake games run at the same time), a journal in a
// temporary log folder and the configuration of one game.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "game_launcher/game_launcher.hpp"
#include "logger/log.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "util/proc_scan.hpp"

namespace qm::test {

// The context of the launch log lines.
inline const std::string LaunchContext = "[GameLauncher][Op:Launch]";

using namespace std::chrono_literals;

// The launcher's wait after starting a game before the process list must show it, for the launch tests: a started
// fake game has written its pid by then, and one that ends at once has been reaped, on a loaded machine too. Not
// scaled: the fake games are shell scripts, which no sanitizer slows, and the launcher only starts them and reaps them.
inline constexpr std::chrono::milliseconds LaunchSettle = 1s;

// Writes an executable script at `path` that records, beside itself, its arguments ("args", one per line), their
// count ("argc"), its working folder ("cwd"), the variable QM_FAKE_PREFIX ("prefix_env") and its pid ("pid"), then
// lives `lifetime` ("0" ends at once). Every start also adds its pid to "pids", so a test can end them all. The game
// lets go of the test's output at once: a test runner waits for whoever still holds it.
inline std::filesystem::path write_fake_game(const std::filesystem::path& path, const std::string& lifetime = "30") {
    // Only shell built-ins before the pid, which comes last: a game whose pid is seen has written everything else, and
    // a loaded machine sees it early.
    write_file(path,
               "#!/bin/sh\n"
               "exec >/dev/null 2>&1\n"
               "d=\"${0%/*}\"\n"
               "echo $$ >> \"$d/pids\"\n"
               "echo $# > \"$d/argc\"\n"
               ": > \"$d/args\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
               "pwd -P > \"$d/cwd\"\n"
               "printf '%s' \"${QM_FAKE_PREFIX-}\" > \"$d/prefix_env\"\n"
               "echo $$ > \"$d/pid\"\n"
               "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
               "sleep " +
                   lifetime + " &\nwait $!\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in{file};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::optional<pid_t> recorded_pid(const std::filesystem::path& game) {
    const auto lines = lines_of(game.parent_path() / "pid");
    if (lines.empty())
        return std::nullopt;
    return static_cast<pid_t>(std::stol(lines.front()));
}

// True once the install folder holds no staging or old language folder any more (the old one is deleted in the
// background).
inline bool only_language_folders_left(const std::filesystem::path& install_dir) {
    return eventually([&] {
        for (const auto& entry : std::filesystem::directory_iterator(install_dir))
            if (entry.path().filename().native().starts_with(".L10N"))
                return false;
        return true;
    });
}

// The process list as the launcher would see it, narrowed to the fake games of one test.
class OwnGames {
public:
    void add(std::filesystem::path game) { games_.push_back(std::move(game)); }

    game_launcher::ProcessNames lister() const {
        return [games = games_] {
            std::vector<std::string> names;
            for (const auto& game : games)
                if (auto pid = recorded_pid(game))
                    if (auto entry = proc::read_process(*pid))
                        names.push_back(entry->name);
            return names;
        };
    }

    // Ends the games that still run, every start of each.
    ~OwnGames() {
        for (const auto& game : games_)
            for (const auto& pid : lines_of(game.parent_path() / "pids"))
                ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
    }

private:
    std::vector<std::filesystem::path> games_;
};

// True while the process exists in any state, zombies included.
inline bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Records the journal entries of a launch or a watch: {"event", "payload"} each. The sink may outlive this (the
// watch writes from tasks of its own).
class RecordedJournal {
public:
    game_launcher::Journal sink() const {
        return [state = state_](const std::string& event, const nlohmann::json& payload) {
            std::lock_guard lock{state->mutex};
            state->entries.push_back({{"event", event}, {"payload", payload}});
        };
    }
    std::vector<nlohmann::json> entries() const {
        std::lock_guard lock{state_->mutex};
        return state_->entries;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<nlohmann::json> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Settings of one game in the cached configuration.
struct GameSettings {
    std::string application_id;
    std::string install_dir;
    std::string language = "enu";
    std::string launch_args;
    std::string launch_prefix;
    std::string server_type;
    bool launch_as_admin = false;
};

inline void configure_game(const GameSettings& settings) {
    std::lock_guard lock{config::config_update_lock()};
    config::Config config = config::get_config_cached();
    config.set_install_dir_for_application(settings.application_id, settings.install_dir);
    config.language = settings.language;
    config.launch_args.erase(settings.application_id);
    config.launch_prefixes.erase(settings.application_id);
    if (!settings.launch_args.empty())
        config.launch_args[settings.application_id] = settings.launch_args;
    if (!settings.launch_prefix.empty())
        config.launch_prefixes[settings.application_id] = settings.launch_prefix;
    if (!settings.server_type.empty())
        config.set_server_type_for_application(settings.application_id, settings.server_type);
    config.launch_as_admin[settings.application_id] = settings.launch_as_admin;
    config::save_config(config);
}

// Every log line ("[date][time][target][LEVEL] message") while this lives.
class LogCapture {
public:
    LogCapture() {
        log::set_capture([this](log::Level, std::string_view, std::string_view line) {
            std::lock_guard lock{mutex_};
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { log::set_capture(nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    // Lines whose target and level are `header` ("[app_lib][INFO]") and whose message is exactly `message`.
    bool has(const std::string& header, const std::string& message) const {
        for (const auto& line : lines())
            if (line.ends_with(header + " " + message))
                return true;
        return false;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Returns to the test's own working folder, which a launch changes.
class KeepWorkingFolder {
public:
    KeepWorkingFolder() : saved_(std::filesystem::current_path()) {}
    ~KeepWorkingFolder() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

}  // namespace qm::test
