/*
 * Asks the launcher's server for its status, for manifests and for version strings. The calls
 * build their URL on server_url(), get a client from create_client and run a bounded retry loop;
 * the fetches return the last error once the tries are used up, while api_status reduces the
 * outcome to an ApiStatus. A manifest that carries only hashes leads to a second fetch over the
 * same client, whose files supply the missing ids. For the status and manifest calls one interrupt
 * covers the requests and the waits between them.
 */
#include "api/api_client.hpp"

#include <cmath>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app/cells.hpp"
#include "build_settings.hpp"
#include "download/json_reader.hpp"
#include "logger/log.hpp"
#include "util/text.hpp"

namespace qm::api {

namespace {

constexpr std::string_view Target = "app_lib::api";
// These count requests in total, not repeats: 3 means a first try and at most two more.
constexpr std::uint32_t ManifestTries = 3;
constexpr std::uint32_t VersionTries = 3;
constexpr std::uint32_t StatusTries = 3;
constexpr std::size_t SnippetBytes = 1024;

void wait(std::chrono::milliseconds d) {
    // A zero or negative delay returns at once, so the loops can run without sleeping when the
    // timing is zero.
    if (d.count() > 0)
        std::this_thread::sleep_for(d);
}

// Waits between two tries; true when the interrupt came meanwhile (or before).
bool wait_or_interrupted(std::chrono::milliseconds d, const rt::Interrupt* interrupt) {
    // With no interrupt given, the full delay is slept and the answer is false.
    if (!interrupt) {
        wait(d);
        return false;
    }
    return interrupt->wait_for(d);
}

bool interrupted(const rt::Interrupt* interrupt) {
    return interrupt && interrupt->requested();
}

const GetManifestError InterruptedFetch{GetManifestError::Kind::Interrupted, {}, false};

// Timeouts, failed connections and interrupts get a kind of their own and drop the client's text.
// The remaining failures go through GetManifestError::http, which keeps it.
GetManifestError from_request_failure(const HttpError& e) {
    switch (e.kind) {
        case HttpError::Kind::Timeout:
            return {GetManifestError::Kind::Timeout, {}, false};
        case HttpError::Kind::Connect:
            return {GetManifestError::Kind::ConnectionFailed, {}, false};
        case HttpError::Kind::Interrupted:
            return InterruptedFetch;
        default:
            return GetManifestError::http(e);
    }
}

// Joins surrogate pairs and replaces what cannot be decoded with U+FFFD, so it does not fail. The
// pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    std::size_t i = 0;
    auto unit = [&](std::size_t at) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    while (i + 1 < bytes.size()) {
        char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
            // Only a look ahead: the second unit is consumed just when it completes the pair. D800
            // followed by 0041 therefore gives U+FFFD and then "A", not one replacement for both.
            const char32_t low = unit(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    // An odd number of bytes leaves half a unit at the end, which shows up as one U+FFFD.
    if (i < bytes.size())
        append_utf8(out, 0xFFFD);
    return out;
}

// Each byte stands for the code point of the same number, so E9 becomes U+00E9. The cast matters:
// a negative char would turn into a huge code point.
std::string decode_latin1(std::string_view bytes) {
    std::string out;
    for (char c : bytes)
        append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// Cuts the value at the next ';' and strips blanks and quotes from both ends: text/html;
// Charset="UTF-8"; x=1 gives utf-8. The result is lower case, as decode_body_text compares it with
// lower-case names, and empty when there is no charset.
std::string charset_of(std::string_view content_type) {
    const std::string lower = ascii_lower(content_type);
    const auto at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string value = lower.substr(at + 8);
    if (const auto end = value.find(';'); end != std::string::npos)
        value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\''))
        value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\''))
        value.erase(0, 1);
    return value;
}

}  // namespace

GetManifestError GetManifestError::http(const HttpError& e) {
    // The last field is true only when the body could not be decoded, as opposed to a failure of
    // the request itself.
    return {Kind::HttpError, e.text, e.kind == HttpError::Kind::Decode};
}

std::string GetManifestError::text() const {
    switch (kind) {
        case Kind::HttpError:
            return "HTTP request error: " + detail;
        case Kind::JsonError:
            return "JSON parse error: " + detail;
        case Kind::Timeout:
            return "Request timed out";
        case Kind::ConnectionFailed:
            return "Failed to connect to server";
        case Kind::ServerError:
            return "Server error: " + detail;
        case Kind::Interrupted:
            return "Request interrupted";
    }
    return detail;
}

std::string server_url() {
    // The first call that finds no URL stores the build's default in the shared cell. The value is
    // then read back from the cell, so the returned string is what later calls will find there
    // too.
    if (const auto* url = app::SERVER_URL.get())
        return *url;
    app::SERVER_URL.set(std::string(build::DefaultServerUrl));
    return *app::SERVER_URL.get();
}

std::expected<HttpClient, GetManifestError> create_client(const ApiTiming& timing, const rt::Interrupt* interrupt) {
    ClientSettings settings;
    // fetch_manifest_with_retry gets this back through client.interrupt(), which is how its waits
    // end on the same signal as the requests.
    settings.interrupt = interrupt;
    settings.connect_timeout = timing.connect_timeout;
    settings.request_timeout = timing.request_timeout;
    settings.idle_connection_timeout = timing.idle_connection_timeout;
    settings.tcp_keepalive = timing.tcp_keepalive;
    settings.default_headers = {
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"User-Agent", "quillmar-zerith-launcher"},
    };
    auto client = HttpClient::create(std::move(settings));
    if (!client)
        return std::unexpected(GetManifestError::http(client.error()));
    return std::move(*client);
}

// Maps known spellings to the slug used in URLs; an unknown id passes through trimmed and in lower
// case. Apply it once only, as the table is not stable under a second pass: "zerithmain" gives
// "zerith", and "zerith" in turn gives "zerith_classic".
std::string normalize_game_slug(std::string_view id) {
    static const std::unordered_map<std::string, std::string> slugs = {
        {"zerithmain", "zerith"},
        {"zerith_main", "zerith"},
        {"zerith", "zerith_classic"},
        {"zerith_classic", "zerith_classic"},
        {"zerith-classic", "zerith_classic"},
        {"zerithclassic", "zerith_classic"},
        {"zerith-clasic", "zerith_classic"},
        {"zerithclasic", "zerith_classic"},
        {"wow", "wow"},
        {"wow_retail", "wow"},
        {"wowclassic", "wow"},
        {"worldofwarcraft", "wow"},
    };
    std::string key = ascii_lower(trim_white_space(id));
    if (auto it = slugs.find(key); it != slugs.end())
        return it->second;
    return key;
}

// A byte order mark outranks the declared charset and is removed from the text. Without a mark the
// charset decides, and a missing or unknown one is read as UTF-8 with faults replaced. Plain
// "utf-16" without a mark is taken as big-endian.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    if (body.starts_with("\xEF\xBB\xBF"))
        return utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE"))
        return decode_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF"))
        return decode_utf16(body.substr(2), true);
    const std::string charset = content_type ? charset_of(*content_type) : std::string{};
    if (charset == "utf-16le")
        return decode_utf16(body, false);
    if (charset == "utf-16be" || charset == "utf-16")
        return decode_utf16(body, true);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii")
        return decode_latin1(body);
    return utf8_lossy(body);
}

ApiStatus api_status(const ApiTiming& timing, const rt::Interrupt* interrupt) {
    auto client = create_client(timing, interrupt);
    if (!client) {
        log::error(Target, "Failed to create HTTP client: {}", client.error().text());
        return ApiStatus::Offline;
    }
    auto stopped = [] {
        log::info(Target, "API status check interrupted");
        return ApiStatus::Interrupted;
    };
    // Only a request that got no response goes round again. Once the server has answered, with
    // whatever status, the loop returns in that same pass.
    for (std::uint32_t attempt = 0; attempt < StatusTries; ++attempt) {
        if (interrupted(interrupt))
            return stopped();
        const std::string url = fmt::format("{}/status", server_url());
        auto response = client->get(url, StatusMaxBytes);
        // An interrupt that arrives during the request is neither logged as a failure nor counted
        // as a try.
        if (!response && response.error().kind == HttpError::Kind::Interrupted)
            return stopped();
        if (!response) {
            log::error(Target, "❌ API status check failed (attempt {}/{}): {}", attempt + 1, StatusTries,
                       response.error().text);
            if (response.error().kind == HttpError::Kind::Timeout)
                log::warn(Target, "⏱️ Request timed out");
            else if (response.error().kind == HttpError::Kind::Connect)
                log::warn(Target, "🔌 Connection failed");
            // The delay doubles: one base after the first failure, two after the second, none
            // after the last, where nothing follows to wait for.
            if (attempt + 1 < StatusTries && wait_or_interrupted(timing.status_retry_base * (1 << attempt), interrupt))
                return stopped();
            continue;
        }
        const long status = response->status;
        log::debug(Target, "📡 API status check (attempt {}/{}): {}", attempt + 1, StatusTries, status_text(status));
        // Tested before the status code, so a 200 with this header still counts as maintenance.
        if (response->header("x-maintenance") == "true") {
            log::info(Target, "🔧 API is in maintenance mode (detected from headers)");
            return ApiStatus::Maintenance;
        }
        // A body that broke off is not searched; the status code alone then decides.
        if (!response->body_error) {
            // ASCII lower-casing finds the word exactly as full Unicode lower-casing would: no other
            // character lower-cases to one of its letters.
            const std::string text = ascii_lower(decode_body_text(response->body, response->header("content-type")));
            if (text.find("maintenance") != std::string::npos) {
                log::info(Target, "🔧 API is in maintenance mode (detected from response body)");
                return ApiStatus::Maintenance;
            }
        }
        if (status >= 200 && status <= 299) {
            log::info(Target, "✅ API status check complete: Online");
            return ApiStatus::Online;
        }
        if (status >= 500) {
            log::info(Target, "🔧 API status check complete: Maintenance (server error)");
            return ApiStatus::Maintenance;
        }
        // Reached by the codes outside 2xx and below 500, such as 404 or a redirect that was not
        // followed.
        log::warn(Target, "❌ API status check complete: Offline (unexpected status code: {})", status_text(status));
        return ApiStatus::Offline;
    }
    // Reached only when every try ended without a response.
    log::info(Target, "❌ API status check complete: Offline (after {} retries)", StatusTries - 1);
    return ApiStatus::Offline;
}

// Retries failed requests, broken bodies, unreadable JSON and statuses outside 2xx and 4xx. A 4xx
// ends the loop at once, as the same request would be refused again. The last error is what the
// caller sees, so an earlier, different one is lost.
std::expected<download::Manifest, GetManifestError> fetch_manifest_with_retry(HttpClient& client,
                                                                              const std::string& url,
                                                                              std::uint32_t tries,
                                                                              const ApiTiming& timing) {
    const rt::Interrupt* interrupt = client.interrupt();
    std::uint32_t made = 0;
    std::optional<GetManifestError> last;
    // True when the interrupt came during the wait.
    auto back_off = [&] {
        // The count was raised before this runs, so the delays are 2 and then 4 units for three
        // tries, with none after the last. The cap of 16 keeps the shift within an int however
        // many tries are asked for.
        return made < tries &&
               wait_or_interrupted(timing.fetch_retry_unit * (1 << std::min<std::uint32_t>(made, 16)), interrupt);
    };
    while (made < tries) {
        // Checked before each request, as the try after a broken body starts without going through
        // back_off.
        if (interrupted(interrupt))
            return std::unexpected(InterruptedFetch);
        auto response = client.get(url, ManifestMaxBytes);
        if (!response) {
            last = from_request_failure(response.error());
            // Returned at once, before the try is counted, so an interrupt does not lead to
            // another request.
            if (last->kind == GetManifestError::Kind::Interrupted)
                return std::unexpected(std::move(*last));
            ++made;
            if (back_off())
                return std::unexpected(InterruptedFetch);
            continue;
        }
        const long status = response->status;
        if (status >= 200 && status <= 299) {
            if (response->body_error) {
                last = GetManifestError::http(*response->body_error);
                ++made;
                continue;  // the next try follows at once
            }
            auto manifest = download::read_manifest(response->body);
            if (manifest)
                return std::move(*manifest);
            log::error(Target, "JSON parse error: {}", manifest.error());
            if (log::enabled(log::Level::Debug)) {
                // The cut may fall inside a multi-byte character, which is why the text goes
                // through utf8_lossy before it is logged.
                const std::string_view head = std::string_view(response->body).substr(0, SnippetBytes);
                log::debug(Target, "Manifest response snippet (first {} bytes, lossy UTF-8): {}", head.size(),
                           utf8_lossy(head));
            }
            last = GetManifestError{GetManifestError::Kind::JsonError, manifest.error(), false};
            ++made;
            if (back_off())
                return std::unexpected(InterruptedFetch);
            continue;
        }
        if (status >= 400 && status <= 499)
            return std::unexpected(GetManifestError::server(fmt::format("Invalid request: {}", status_text(status))));
        if (status >= 500 && status <= 599)
            last = GetManifestError::server(fmt::format("Server returned status code: {}", status_text(status)));
        else
            last = GetManifestError::server(fmt::format("Unexpected status code: {}", status_text(status)));
        ++made;
        if (back_off())
            return std::unexpected(InterruptedFetch);
    }
    if (last)
        return std::unexpected(std::move(*last));
    // Every failed try sets the last error, so this is reached only when no tries were allowed.
    return std::unexpected(GetManifestError{GetManifestError::Kind::ConnectionFailed, {}, false});
}

// Accepts an object with a "version" key or an array holding just that value, so {"version":"1.2"}
// and ["1.2"] are read alike. Other keys are ignored. Errors carry a position: that of the
// repeated key for a duplicate, the end of the value for the rest.
std::expected<std::optional<std::string>, std::string> read_version_response(std::string_view body) {
    using download::json::Value;
    auto doc = download::json::parse(body);
    if (!doc)
        return std::unexpected(doc.error());
    const Value& v = *doc;
    auto error = [](std::string_view message, const download::json::Position& at) {
        return std::unexpected(download::json::error_at(message, at));
    };
    if (v.type == Value::Type::Object) {
        const Value* version = nullptr;
        // Keys and values are parallel lists joined by index. The scan goes on after a hit so that
        // a second "version" is refused instead of one of them silently winning.
        for (std::size_t i = 0; i < v.keys.size(); ++i) {
            if (v.keys[i].first != "version")
                continue;
            if (version)
                return error("duplicate field `version`", v.keys[i].second);
            version = &v.values[i];
        }
        if (!version)
            return error("missing field `version`", v.end);
        return download::deserialize_version_to_string(*version);
    }
    if (v.type == Value::Type::Array) {
        if (v.items.size() != 1)
            return error(
                fmt::format("invalid length {}, expected struct VersionResponse with 1 element", v.items.size()),
                v.end);
        return download::deserialize_version_to_string(v.items.front());
    }
    return error(fmt::format("invalid type: {}, expected struct VersionResponse", v.describe()), v.end);
}

// Differs from the manifest loop in what it repeats: a 2xx answer whose body is broken or
// unreadable ends it at once, while a 4xx is tried again like other unexpected statuses.
std::expected<std::optional<std::string>, GetManifestError> fetch_version_with_retry(HttpClient& client,
                                                                                     const std::string& url,
                                                                                     std::uint32_t tries,
                                                                                     const ApiTiming& timing) {
    std::uint32_t made = 0;
    std::optional<GetManifestError> last;
    while (made < tries) {
        auto response = client.get(url, VersionMaxBytes);
        if (!response) {
            last = from_request_failure(response.error());
        } else if (response->status >= 200 && response->status <= 299) {
            if (response->body_error)
                return std::unexpected(GetManifestError::http(*response->body_error));
            auto version = read_version_response(response->body);
            // Reported as a Decode failure, so http() sets the same flag as for a body the client
            // itself could not decode.
            if (!version)
                return std::unexpected(GetManifestError::http(
                    {HttpError::Kind::Decode, "error decoding response body: " + version.error()}));
            return std::move(*version);
        } else if (response->status >= 500 && response->status <= 599) {
            last = GetManifestError::server(fmt::format("Server error: {}", status_text(response->status)));
        } else {
            last = GetManifestError::server(fmt::format("Unexpected status: {}", status_text(response->status)));
        }
        // Raised before the delay is worked out, so three failures wait 2, 4 and 8 units. The cap
        // holds later delays at 16 units.
        ++made;
        // The wait follows every failed try, the last one included.
        wait(timing.fetch_retry_unit * (1 << std::min<std::uint32_t>(made, 4)));
    }
    if (last)
        return std::unexpected(std::move(*last));
    return std::unexpected(GetManifestError::server("Unknown error while fetching version"));
}

// The slug goes into the URL as given; unlike get_manifest_for, this does not run it through
// normalize_game_slug.
std::expected<std::optional<std::string>, GetManifestError> get_version_for(const std::string& slug,
                                                                            const ApiTiming& timing) {
    const std::string url = fmt::format("{}/version/{}", server_url(), slug);
    auto client = create_client(timing);
    if (!client)
        return std::unexpected(client.error());
    return fetch_version_with_retry(*client, url, VersionTries, timing);
}

namespace {

// Fills the ids of a hash-form manifest from the legacy (id form) manifest. Fails only when the
// client's interrupt ended the legacy fetch.
std::expected<download::Manifest, GetManifestError> enrich_with_legacy_ids(HttpClient& client,
                                                                           download::Manifest manifest,
                                                                           const ApiTiming& timing) {
    using download::MetaFile;
    // Uses the caller's client, so the same timeouts and interrupt apply to this second download.
    auto legacy =
        fetch_manifest_with_retry(client, fmt::format("{}/manifest/latest/", server_url()), ManifestTries, timing);
    if (!legacy && legacy.error().kind == GetManifestError::Kind::Interrupted)
        return std::unexpected(legacy.error());
    // The ids are an extra: without the legacy manifest the caller still gets its own, with the
    // hashes unconverted and the file list empty.
    if (!legacy) {
        log::warn(Target, "Failed to fetch legacy manifest for UUID enrichment: {}", legacy.error().text());
        return manifest;
    }
    if (legacy->files.empty()) {
        log::warn(Target, "Legacy manifest fetched but contained no files; cannot enrich hash manifest with UUIDs");
        return manifest;
    }

    struct NameSize {
        std::string name;
        std::uint64_t len;
        bool operator==(const NameSize&) const = default;
    };
    struct NameSizeHash {
        std::size_t operator()(const NameSize& k) const {
            // The length is mixed in so that files sharing a name but not a size normally hash
            // apart. Equality still compares both fields, so a collision costs time but gives no
            // wrong match.
            return std::hash<std::string>{}(k.name) ^ (std::hash<std::uint64_t>{}(k.len) * 0x9E3779B97F4A7C15ull);
        }
    };
    // The uuids are looked up, not copied: they stay in `legacy` until the end. A game of some
    // hundred thousand files makes every copy here tens of megabytes.
    struct PathEntry {
        std::string_view uuid;  // of the last file with that path
        bool has_sha1 = false;  // some file with that path has a SHA-1
    };
    // Three ways to find a uuid, filled in one pass. The views in them point into the strings of
    // legacy->files, so that list must not be changed or freed while the maps are in use.
    std::unordered_map<std::string, PathEntry> by_path;
    std::unordered_map<std::string, std::string_view> by_sha1;
    // A name-and-size key whose files disagree on the uuid maps to nullopt (ambiguous, never matched).
    std::unordered_map<NameSize, std::optional<std::string_view>, NameSizeHash> by_name_size;
    const std::size_t n = legacy->files.size();
    by_path.reserve(n);
    by_sha1.reserve(n);
    by_name_size.reserve(n);
    for (const MetaFile& f : legacy->files) {
        // Several files may share a path once it is normalized. The last one sets the uuid, while
        // has_sha1 stays true as soon as one of them had a hash.
        PathEntry& entry = by_path[download::normalize_manifest_path_for_match(f.game_path)];
        entry.uuid = f.uuid;
        if (download::is_sha1_hex(f.hash)) {
            entry.has_sha1 = true;
            // Stored trimmed and in lower case, and looked up in the same form below; if the two
            // differed, equal hashes would be missed.
            by_sha1[ascii_lower(trim_white_space(f.hash))] = f.uuid;
        }
        if (auto name = download::filename_from_game_path(f.game_path)) {
            auto [it, inserted] =
                by_name_size.try_emplace(NameSize{ascii_lower(*name), f.len}, std::string_view{f.uuid});
            // Two files named a.dat of 10 bytes with uuids A and B leave the key empty. It stays
            // so when a third arrives, because try_emplace does not overwrite and the test on
            // it->second then fails.
            if (!inserted && it->second && *it->second != f.uuid)
                it->second.reset();
        }
    }

    std::vector<MetaFile> converted;
    converted.reserve(manifest.hashes.size());
    // Moves the content out of manifest.hashes, so from here on the old entries must not be read.
    // The early returns above come before this and hand the manifest back whole.
    for (auto& entry : manifest.hashes)
        converted.push_back(MetaFile::from_hash_entry(std::move(entry)));
    std::uint64_t path = 0, sha1 = 0, name_size = 0;
    for (MetaFile& f : converted) {
        const bool has_sha1 = download::is_sha1_hex(f.hash);
        if (has_sha1) {
            // The strongest evidence comes first: equal content gives the uuid even if the file
            // was moved or renamed.
            if (auto it = by_sha1.find(ascii_lower(trim_white_space(f.hash))); it != by_sha1.end()) {
                f.uuid = std::string{it->second};
                ++sha1;
                continue;
            }
        }
        const std::string key = download::normalize_manifest_path_for_match(f.game_path);
        if (auto it = by_path.find(key); it != by_path.end()) {
            // If both sides have a SHA-1, the lookup above has already shown that they differ, so
            // the uuid at this path belongs to other content and is not taken. If either side
            // lacks one, the path alone is enough.
            if (!has_sha1 || !it->second.has_sha1) {
                f.uuid = it->second.uuid;
                ++path;
            }
            // Skips the name-and-size lookup even when the uuid was turned down: a known path with
            // other content must not be matched by a weaker rule.
            continue;
        }
        if (auto name = download::filename_from_game_path(f.game_path)) {
            auto it = by_name_size.find(NameSize{ascii_lower(*name), f.len});
            // The second test leaves out ambiguous keys, which are present in the map but hold no
            // uuid.
            if (it != by_name_size.end() && it->second) {
                f.uuid = std::string{*it->second};
                ++name_size;
            }
        }
    }
    // Counts what is left after matching: files with a blank id, and files whose id is itself a
    // SHA-1. The two do not overlap, and both serve the log line only.
    std::uint64_t missing_id = 0, still_sha1_id = 0;
    for (const MetaFile& f : converted) {
        const auto id = trim_white_space(f.uuid);
        if (id.empty())
            ++missing_id;
        else if (download::is_sha1_hex(id))
            ++still_sha1_id;
    }
    log::info(Target,
              "UUID enrichment: matched {}/{} (path={}, sha1={}, name_size={}); remaining (missing_id={}, "
              "still_sha1_id={})",
              path + sha1 + name_size, converted.size(), path, sha1, name_size, missing_id, still_sha1_id);
    // The manifest changes from hash form to file form here. Clearing the hashes drops the
    // moved-from entries, so only one of the two lists is filled.
    manifest.files = std::move(converted);
    manifest.hashes.clear();
    return manifest;
}

}  // namespace

std::expected<download::Manifest, GetManifestError> get_manifest_for(const std::string& application_id,
                                                                     const ApiTiming& timing,
                                                                     const rt::Interrupt* interrupt) {
    // The id is normalized here, so callers pass it as they have it and should not normalize it
    // beforehand.
    const std::string url = fmt::format("{}/manifest/{}/latest/", server_url(), normalize_game_slug(application_id));
    auto client = create_client(timing, interrupt);
    if (!client)
        return std::unexpected(client.error());
    auto manifest = fetch_manifest_with_retry(*client, url, ManifestTries, timing);
    if (!manifest)
        return std::unexpected(manifest.error());
    // Only a manifest in pure hash form is enriched; one that already lists files is returned as
    // received, even if it has hashes as well.
    if (manifest->files.empty() && !manifest->hashes.empty()) {
        auto enriched = enrich_with_legacy_ids(*client, std::move(*manifest), timing);
        // This happens only on an interrupt; other failures of the legacy fetch come back as a
        // usable manifest.
        if (!enriched)
            return std::unexpected(enriched.error());
        *manifest = std::move(*enriched);
    }
    // The level is tested first because the debug text would otherwise be built from the whole
    // manifest even when it is not logged.
    if (log::enabled(log::Level::Debug))
        log::debug(Target, "Successfully fetched manifest: {}", download::debug_text(*manifest));
    return manifest;
}

}  // namespace qm::api
