#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "presence/activity.hpp"

namespace qm::discord {

struct DiscordTiming {
    // One turn of the connection worker: write what is queued, read what arrived, sleep. Also the
    // pause after a dropped connection.
    std::chrono::milliseconds cycle{500};
    // A peer that accepts the handshake and then breaks every connection would otherwise be
    // reconnected to at once, again and again: each further drop of a connection that did not live
    // `stable_connection` doubles the pause after it, up to this.
    std::chrono::milliseconds drop_pause_max{10'000};
    std::chrono::milliseconds stable_connection{30'000};
    // Pause after a failed connection attempt.
    std::chrono::milliseconds reconnect_delay{10'000};
    // Bound on a connection attempt, from connect until Discord's first frame.
    std::chrono::milliseconds handshake_timeout{5'000};
    // Bound on a caller's wait for Discord's answer to one command.
    std::chrono::milliseconds answer_timeout{5'000};
};

struct DiscordClientOptions {
    DiscordTiming timing{};
    // Empty: discord_socket_path() as seen when the client starts.
    std::string socket_path;
    // Receives the worker's error lines ("Failed to connect: ...", "error: ..."); nothing is written when empty.
    // A line that repeats the one before is counted instead, and the count follows in one line
    // ("... (repeated N more times)") once something else happens: another failure, a connection
    // that lived `stable_connection`, or the end of the client.
    std::function<void(std::string const&)> log_error;
};

inline constexpr char const* DiscordAnswerTimeoutText = "timed out waiting for Discord's answer";

// One connection to the local Discord client for one application id. A worker thread connects (and reconnects
// when the connection is lost) and carries the commands; callers block until Discord's answer to their own
// command arrives or the answer wait passes. Callers issue one command at a time.
class DiscordClient {
public:
    static std::unique_ptr<DiscordClient> create(std::uint64_t application_id, DiscordClientOptions options = {});

    // Stops the worker and closes the connection.
    ~DiscordClient();

    DiscordClient(DiscordClient const&) = delete;
    DiscordClient& operator=(DiscordClient const&) = delete;

    // Starts the connection worker; a second call does nothing.
    void start();

    std::expected<void, std::string> set_activity(Activity const& activity);
    std::expected<void, std::string> clear_activity();

private:
    struct Impl;
    explicit DiscordClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> const impl_;
};

}  // namespace qm::discord
