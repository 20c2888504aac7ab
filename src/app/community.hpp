#pragma once
// The community window: a local server (run by `node`) on a fixed loopback port, shown in a
// window of its own that gets no command bridge.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace qm::app {

class CommandTable;

inline constexpr std::uint16_t TessaryPort = 8080;

struct CommunityTiming {
    // The first probe decides whether a server runs at all: one that is running but slow to answer
    // (a machine busy with other work) must not be taken for a missing one and started again.
    std::chrono::milliseconds FirstProbeTimeout{10'000};
    // Each probe's wait for an answer while a freshly started server comes up; a probe that runs
    // out counts as "not running".
    std::chrono::milliseconds ProbeTimeout{1000};
    // Pause before each probe while waiting for a freshly started server.
    std::chrono::milliseconds StartPollInterval{200};
    int StartAttempts = 30;
};

// "http://127.0.0.1:8080/": the probe's and the window's address.
std::string community_url();

// The server's root folder (it holds "dist/index.js"): $TESSARY_PATH, the "tessary" resource
// folder, or "discord/Tessary" two folders above the executable's folder. `exe` stands in for
// the running executable's path (tests); nullopt asks the system.
std::expected<std::filesystem::path, std::string> resolve_tessary_path(
    const shell::AppHandle& app, const std::optional<std::filesystem::path>& exe = std::nullopt);

// Answers at once when something answers HTTP on the port; otherwise starts the server and waits
// for it to answer.
std::expected<void, std::string> ensure_tessary_server_running(const shell::AppHandle& app,
                                                               const CommunityTiming& timing = {});

// Shows the window labelled "community", or starts the server and opens the window on it.
std::expected<void, std::string> open_community_window(const shell::AppHandle& app, const CommunityTiming& timing = {});

}  // namespace qm::app
