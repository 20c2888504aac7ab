#pragma once
// The launcher's side of the Discord presence display: it finds and supervises the presence sidecar, or drives
// Discord itself when no sidecar can be used.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "presence/discord_client.hpp"

namespace qm::presence {

inline constexpr const char* SidecarName = "quillmar-discord-rpc";
inline constexpr const char* PresenceLogTarget = "app_lib::discord_presence";

using PresenceResult = std::expected<void, std::string>;

struct PresenceTiming {
    // Bound on the wait for one sidecar reply line. Longer than the sidecar's own wait for Discord's answer, so a
    // sidecar that answers "init" after waiting for an absent Discord is not taken for a dead one.
    std::chrono::milliseconds sidecar_reply_timeout{10'000};
    // Pause between two health checks, counted from the end of the previous one.
    std::chrono::milliseconds check_period{60'000};
    // The in-process Discord client's cycle, reconnect and answer bounds.
    discord::DiscordTiming discord{};
};

struct PathHints {
    std::optional<std::filesystem::path> exe_dir;
    std::optional<std::filesystem::path> resource_dir;
};

// One reply line of the sidecar.
struct SidecarResponse {
    bool ok = false;
    std::optional<std::string> err;
};

// Reads a reply line; the error is the reader's description ("missing field `ok`", "invalid type: ...").
std::expected<SidecarResponse, std::string> parse_sidecar_response(std::string_view line);

// The text of an unexpected failure caught by an operation's guard.
std::string panic_to_string(std::exception_ptr failure);

// Holds the hints, the backend slot and its lock. The launcher has one (presence_service()); tests make their own.
class PresenceService {
public:
    explicit PresenceService(PresenceTiming timing = {},
                             std::function<std::optional<std::filesystem::path>()> current_exe_dir = {});
    ~PresenceService();
    PresenceService(const PresenceService&) = delete;
    PresenceService& operator=(const PresenceService&) = delete;

    // The first call wins; later calls change nothing.
    void set_path_hints(std::optional<std::filesystem::path> exe_dir,
                        std::optional<std::filesystem::path> resource_dir);

    PresenceResult initialize(const std::string& application_id);
    PresenceResult reinitialize_if_needed(const std::string& application_id);
    PresenceResult set_presence(std::optional<std::string> details, std::optional<std::string> state);
    PresenceResult clear_presence();

    // Resource folder, then the executable folder noted at start-up, then the executable folder as resolved now;
    // per folder the exact name first, then the first longer name in name order. Only executable regular files.
    std::optional<std::filesystem::path> find_sidecar_executable() const;

    // Test support: the running sidecar's pid, nullopt in in-process mode or before initialisation.
    std::optional<pid_t> sidecar_pid_for_tests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> const impl_;
};

// The launcher's one service, created on first use and kept for the life of the process.
PresenceService& presence_service();

}  // namespace qm::presence
