/*
 * Answers whether a game client runs by searching the process names for a marker, and reacts just
 * when the answer flips. Both public checks end in check(), which swaps the shared flag under the
 * mutex and then, outside it, calls the presence service and queues a journal entry.
 * is_game_running() reads that flag without a new search.
 */
#include "game_launcher/process_watch.hpp"

#include "discord_presence/presence_client.hpp"
#include "game/ids.hpp"
#include "game_launcher/text_forms.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace qm::game_launcher {

struct GameWatch::Target {
    const char* marker;        // looked for in the lower-cased process names
    const char* display_name;  // "Playing {}"
    const char* label;         // the journal's `process`
};

PresenceCalls PresenceCalls::launcher_presence() {
    return of(presence::presence_service());
}

// Both callables keep a reference to `service`, so it must outlive each watch that holds them.
PresenceCalls PresenceCalls::of(presence::PresenceService& service) {
    return {[&service](std::optional<std::string> details, std::optional<std::string> state) {
                return service.set_presence(std::move(details), std::move(state));
            },
            [&service] { return service.clear_presence(); }};
}

GameWatch::GameWatch(ProcessNames process_names, PresenceCalls presence, Journal journal)
    : process_names_(std::move(process_names)), presence_(std::move(presence)), journal_(std::move(journal)) {}

bool GameWatch::check_game_running(const std::optional<std::string>& game_id) {
    static const Target wow{"wow", "World of Warcraft", "Wow.exe"};
    static const Target zerith{"zerith.bin", "Zerith", "zerith.bin"};
    // Any id other than exactly "wow" is checked as Zerith.
    return check(game::canonical_application_id_for(game_id) == "wow" ? wow : zerith);
}

bool GameWatch::check_zerith_process() {
    return check_game_running(std::nullopt);
}

bool GameWatch::is_game_running() const {
    std::lock_guard lock{mutex_};
    return running_;
}

bool GameWatch::check(const Target& target) {
    bool running = false;
    for (const auto& name : process_names_()) {
        // The marker must be lower case to match: "WowClassic.exe" becomes "wowclassic.exe", which
        // contains "wow".
        if (ascii_lower(name).find(target.marker) != std::string::npos) {
            running = true;
            break;
        }
    }
    bool previous = false;
    {
        // Reading the old answer and storing the new one is one step, so of two checks that find
        // the same change at once just one acts on it. The lock ends before the presence calls,
        // which may block and would otherwise hold up is_game_running().
        std::lock_guard lock{mutex_};
        previous = running_;
        running_ = running;
    }
    if (running == previous)
        return running;

    if (running) {
        // A failure is only logged. The flag has already changed, so the next check with the same
        // answer does not repeat the call.
        if (auto set = presence_.set_presence(std::string{"Playing "} + target.display_name, "In Game"); !set)
            log::warn("app_lib", "{} Failed to set Discord presence: {}",
                      LogContext::make("Discord").with_operation("SetPresence").text(), set.error());
    } else {
        if (auto cleared = presence_.clear_presence(); !cleared)
            log::warn("app_lib", "{} Failed to clear Discord presence: {}",
                      LogContext::make("Discord").with_operation("ClearPresence").text(), cleared.error());
    }
    // The task owns copies of the journal function and the label, so it needs nothing from this
    // watch or the target.
    rt::spawn(
        [journal = journal_, event = running ? "game_started" : "game_stopped", label = std::string{target.label}] {
            journal(event, nlohmann::json{{"process", label}});
        });
    return running;
}

GameWatch& game_watch() {
    // Never deleted, so no destructor runs at exit while another thread may still use the watch.
    static auto* watch = new GameWatch();
    return *watch;
}

}  // namespace qm::game_launcher
