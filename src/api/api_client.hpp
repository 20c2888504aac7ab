#pragma once
// The launcher API client: status, manifests and game versions, with bounded retries. Every
// operation builds a fresh HTTP client and drops it when done; nothing is kept between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.hpp"
#include "download/manifest.hpp"

namespace qm::api {

// Every wait of the API client. Defaults are the production values; tests pass shorter ones.
struct ApiTiming {
    std::chrono::milliseconds connect_timeout{5'000};
    // One request with its whole body.
    std::chrono::milliseconds request_timeout{10'000};
    std::chrono::seconds idle_connection_timeout{90};
    std::chrono::seconds tcp_keepalive{30};
    // Status check: after failed try n (from 0) wait StatusRetryBase × 2^n (500 ms, 1 s).
    std::chrono::milliseconds status_retry_base{500};
    // Manifest and version fetches: wait FetchRetryUnit × 2^n (2 s, 4 s, 8 s with the 1 s unit).
    std::chrono::milliseconds fetch_retry_unit{1'000};
};

// The largest answer read per kind. A manifest takes 180 to 250 bytes per file: a game of 300,000
// files with long paths sends about 70 MiB in the hash form. The manifest limit leaves room for
// about twice that, so only a broken or hostile server meets it; status and version answers are a
// few bytes. An answer that never ends costs at most this much memory before the request fails.
inline constexpr std::size_t ManifestMaxBytes = std::size_t{128} << 20;
inline constexpr std::size_t StatusMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t VersionMaxBytes = std::size_t{1} << 20;

// Interrupted: the caller's interrupt came before an answer (only with an interrupt).
enum class ApiStatus { Online, Offline, Maintenance, Interrupted };

struct GetManifestError {
    // Interrupted: the caller's interrupt ended the fetch (only with an interrupt).
    enum class Kind { HttpError, JsonError, Timeout, ConnectionFailed, ServerError, Interrupted };
    Kind kind = Kind::ConnectionFailed;
    // HttpError: the client's text; JsonError: the reader's text; ServerError: the carried text.
    std::string detail;
    // HttpError only: the client could not decode the response body.
    bool body_decode_failure = false;

    static GetManifestError http(const HttpError& e);
    static GetManifestError server(std::string text) { return {Kind::ServerError, std::move(text), false}; }

    // "HTTP request error: …", "JSON parse error: …", "Request timed out", "Failed to connect to
    // server", "Server error: …", "Request interrupted".
    std::string text() const;
};

// The API base URL. When start-up has not set SERVER_URL, stores the built-in default first (the
// first value stored stays).
std::string server_url();

// With an interrupt (not owned, it outlives the client), a request ends soon after it is requested
// and a wait between tries ends at once; the operation then answers Interrupted without trying again.
std::expected<HttpClient, GetManifestError> create_client(const ApiTiming& timing = {},
                                                          const rt::Interrupt* interrupt = nullptr);
// Trimmed and ASCII lower-cased, then mapped to the API's game slug; other texts come back as they are.
std::string normalize_game_slug(std::string_view id);

// GET {base}/status, at most three tries. Never fails: every failure is Offline.
ApiStatus api_status(const ApiTiming& timing = {}, const rt::Interrupt* interrupt = nullptr);

std::expected<download::Manifest, GetManifestError> fetch_manifest_with_retry(HttpClient& client,
                                                                              const std::string& url,
                                                                              std::uint32_t tries,
                                                                              const ApiTiming& timing = {});
// GET {base}/manifest/{slug}/latest/ (3 tries); a hash-form manifest gets its file ids filled from
// {base}/manifest/latest/ where they can be matched.
std::expected<download::Manifest, GetManifestError> get_manifest_for(const std::string& application_id,
                                                                     const ApiTiming& timing = {},
                                                                     const rt::Interrupt* interrupt = nullptr);

// GET {base}/version/{slug} with 3 tries; the latest version as text (nullopt for a null version).
std::expected<std::optional<std::string>, GetManifestError> get_version_for(const std::string& slug,
                                                                            const ApiTiming& timing = {});
std::expected<std::optional<std::string>, GetManifestError> fetch_version_with_retry(HttpClient& client,
                                                                                     const std::string& url,
                                                                                     std::uint32_t tries,
                                                                                     const ApiTiming& timing = {});

// The version reply {"version": any} (or [any]) read strictly; the version as text.
std::expected<std::optional<std::string>, std::string> read_version_response(std::string_view body);

// Decodes a status body for the maintenance test: the Content-Type's charset (UTF-8 when absent
// or unknown), overridden by a byte-order mark; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace qm::api
