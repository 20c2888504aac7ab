#pragma once
// A small HTTPS GET client on libcurl for the updater: TLS verification always on, redirects
// only to HTTPS, bounded body size.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::updater {

struct HttpRequestOptions {
    std::string accept;
    std::chrono::milliseconds connect_timeout{0};
    // From the request until the whole body has arrived (0 = none).
    std::chrono::milliseconds total_timeout{0};
    // The transfer is dropped when it moves less than one byte per second for this long (0 = never).
    std::chrono::seconds stall_timeout{0};
    // A longer body fails the request as soon as it passes this.
    std::size_t max_body_bytes = 0;
    // Certificate authorities to trust in place of the system's (tests); verification stays on.
    std::optional<std::filesystem::path> ca_file;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Network, TLS and size failures are error texts; any HTTP status is a response.
std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpRequestOptions& options);

}  // namespace qm::updater
