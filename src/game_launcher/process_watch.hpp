#pragma once
// Whether the game client runs: the page asks every 2 s; a change of the answer sets or clears the Discord presence
// and is recorded in the event journal.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "game_launcher/game_launcher.hpp"

namespace qm::presence {
class PresenceService;
}

namespace qm::game_launcher {

// The two presence calls the watch makes; by default the launcher's presence client. Each may block until the
// presence backend has answered (its wait is bounded there).
struct PresenceCalls {
    std::function<std::expected<void, std::string>(std::optional<std::string> details,
                                                   std::optional<std::string> state)>
        set_presence;
    std::function<std::expected<void, std::string>()> clear_presence;

    static PresenceCalls launcher_presence();
    static PresenceCalls of(presence::PresenceService& service);
};

class GameWatch {
public:
    explicit GameWatch(ProcessNames process_names = running_process_names,
                       PresenceCalls presence = PresenceCalls::launcher_presence(),
                       Journal journal = write_to_event_journal);

    // Looks for the client of `game_id`'s application; acts when the answer differs from the last check's.
    bool check_game_running(const std::optional<std::string>& game_id);
    // The same for the Zerith client.
    bool check_zerith_process();
    // The answer of the last check, without looking.
    bool is_game_running() const;

private:
    struct Target;
    bool check(const Target& target);

    ProcessNames process_names_;
    PresenceCalls presence_;
    Journal journal_;
    mutable std::mutex mutex_;
    bool running_ = false;  // one flag for all games: the last check's answer
};

// The launcher's one watch, created on first use.
GameWatch& game_watch();

}  // namespace qm::game_launcher
