/*
 * Opens the community window on a local HTTP server and brings that server up first when nobody
 * answers on its port. The registered command calls open_community_window, which reuses an
 * existing window or goes through ensure_tessary_server_running before it creates one. That
 * function probes the port, finds the server's root folder, spawns `node` on its start file and
 * probes again until an answer comes or the attempts run out. Failures travel up as texts, and the
 * command turns them into its rejection.
 */
#include "app/community.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "app/commands.hpp"
#include "logger/log.hpp"
#include "runtime/runtime.hpp"
#include "util/curl_easy.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace qm::app {
namespace {

// Used both to look for an open window and to label a new one; if the two differed, each call
// would open another window.
constexpr std::string_view CommunityLabel = "community";
constexpr std::string_view BuildHint = ". Build it with: cd discord/Tessary && npm run build";

// The existence of this file is the test for a usable root folder, here and in
// ensure_tessary_server_running.
std::filesystem::path start_file_of(const std::filesystem::path& root) {
    return root / "dist" / "index.js";
}

// parent_path() of "/" is "/" again, so without the test a climb would stay at the root instead of
// reporting that it ran out of folders.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    if (!path.has_relative_path())
        return std::nullopt;  // the root folder has no parent
    return path.parent_path();
}

std::expected<std::filesystem::path, std::string> running_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    return path;
}

// One GET; any HTTP answer, whatever its status, means the server runs.
bool probe(std::chrono::milliseconds timeout) {
    auto easy = CurlEasy::create({.protocols = "http", .redirect_protocols = "http", .max_redirects = 0});
    if (!easy)
        return false;
    CURL* curl = (*easy)->get();
    const std::string url = community_url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Bounds the whole transfer, not just the connection. curl reads 0 as "no limit", so a timing
    // of zero would let a probe wait for ever.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // a loopback address never goes through a proxy
    // Drops the body. Without a callback curl would print it to standard output, and returning
    // less than the size received would abort the transfer. The plus turns the lambda into a plain
    // function pointer, which the variadic curl_easy_setopt needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t n, void*) -> std::size_t { return size * n; });
    const CURLcode rc = (*easy)->perform();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A status can be there although the transfer failed, for example when the headers came but
    // the body ran into the timeout. A refused connection leaves it at 0.
    return rc == CURLE_OK || status != 0;
}

}  // namespace

std::string community_url() {
    return "http://127.0.0.1:" + std::to_string(TessaryPort) + "/";
}

std::expected<std::filesystem::path, std::string> resolve_tessary_path(
    const shell::AppHandle& app, const std::optional<std::filesystem::path>& exe) {
    // A set variable decides alone: when its folder lacks the start file the search ends with an
    // error and does not fall back to the other places. A value that is not UTF-8 is passed over
    // as if unset.
    if (const char* env = std::getenv("TESSARY_PATH"); env && is_valid_utf8(env)) {
        std::filesystem::path candidate{env};
        if (path_exists(start_file_of(candidate)))
            return candidate;
        return std::unexpected("TESSARY_PATH does not contain dist/index.js: " + std::string{env});
    }
    if (auto resources = app->resource_dir()) {
        auto candidate = *resources / "tessary";
        if (path_exists(start_file_of(candidate)))
            return candidate;
    }
    std::filesystem::path exe_path;
    if (exe) {
        exe_path = *exe;
    } else {
        auto running = running_exe();
        if (!running)
            return std::unexpected("Current exe: " + running.error());
        exe_path = *running;
    }
    // Three steps up from the file: /src/qm/build/bin/app gives /src/qm/build/bin, then
    // /src/qm/build, then /src/qm, whose discord/Tessary is tried. /bin/app runs out after "/" and
    // ends in the error below.
    auto dir = parent_of(exe_path);
    auto up = dir ? parent_of(*dir) : std::nullopt;
    auto repo = up ? parent_of(*up) : std::nullopt;
    if (!repo)
        return std::unexpected("Could not resolve repo root from exe path");
    auto candidate = *repo / "discord" / "Tessary";
    if (path_exists(start_file_of(candidate)))
        return candidate;
    return std::unexpected("Tessary not found at " + quote_debug(candidate.native()) + std::string{BuildHint});
}

std::expected<void, std::string> ensure_tessary_server_running(const shell::AppHandle& app,
                                                               const CommunityTiming& timing) {
    if (probe(timing.FirstProbeTimeout))
        return {};
    auto resolved = resolve_tessary_path(app);
    if (!resolved)
        return std::unexpected(resolved.error());
    // A relative root would be applied twice (working folder and start file); anchor it here.
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(*resolved, ec);
    if (ec)
        root = *resolved;
    const auto start_file = start_file_of(root);
    if (!path_exists(start_file))
        return std::unexpected("Tessary dist not found at " + quote_debug(start_file.native()) +
                               ". Run: cd discord/Tessary && npm run build");
    log::info("app_lib", "Starting Tessary server from {} (port {})", quote_debug(root.native()), TessaryPort);

    process::SpawnOptions options;
    options.program = "node";
    // The port goes to the server as an argument, so that it listens where probe() and the window
    // look for it.
    options.args = {start_file.native(), std::to_string(TessaryPort)};
    options.cwd = root;
    options.in = process::Stdio::Inherit;
    // The server's output is discarded, so a server that fails after the spawn shows up here only
    // as the timeout below.
    options.out = process::Stdio::Null;
    options.err = process::Stdio::Null;
    auto child = process::spawn(options);
    if (!child)
        return std::unexpected("Failed to start Tessary server (is Node.js installed?): " + child.error());
    // The server outlives this call and the launcher; a detached waiter keeps it from staying a
    // zombie should it end while the launcher runs.
    process::reap_in_background(child->pid);

    // With the default timing this takes at most about 30 * (200 + 1000) ms = 36 s, after up to 10
    // s for the first probe. The child is not stopped when the attempts run out.
    for (int attempt = 0; attempt < timing.StartAttempts; ++attempt) {
        rt::sleep_for(timing.StartPollInterval);
        if (probe(timing.ProbeTimeout))
            return {};
    }
    return std::unexpected("Tessary server did not start in time");
}

std::expected<void, std::string> open_community_window(const shell::AppHandle& app, const CommunityTiming& timing) {
    // An open window is shown and focused without probing the server again.
    if (app->has_window(CommunityLabel)) {
        if (auto r = app->show_window(CommunityLabel); !r)
            return r;
        return app->focus_window(CommunityLabel);
    }
    // The server must answer before the window exists, or the window would load an address where
    // nothing listens.
    if (auto r = ensure_tessary_server_running(app, timing); !r)
        return r;
    shell::WindowSpec desc;
    desc.label = std::string{CommunityLabel};
    desc.url = community_url();
    desc.title = "Community";
    desc.width = 1200;
    desc.height = 800;
    return app->create_window(desc);
}

void register_community_commands(CommandTable& table) {
    // Async because the call can sleep and probe for many seconds, which would hold up the calling
    // thread on the synchronous road.
    table.add("open_community_window_command", Road::Async, [](Args& a, const shell::AppHandle& app) -> CommandResult {
        if (!a.ok())
            return a.fail();
        if (auto r = open_community_window(app); !r)
            return reject(r.error());
        return Json(nullptr);
    });
}

}  // namespace qm::app
