#pragma once
// A small blocking HTTP client on libcurl for the launcher API: one easy handle per client, so
// connections are pooled only within the life of one client. TLS peers are always verified, and a
// request to an https address is never redirected to plain http.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/interrupt.hpp"

namespace qm::api {

struct HttpError {
    enum class Kind {
        Timeout,      // a time-out of the connection or of the whole request
        Connect,      // the server could not be reached (refused, name not resolved)
        Decode,       // the response body could not be decoded
        Interrupted,  // the client's interrupt ended the request
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;
};

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{5'000};
    // From sending the request until the whole body has been read; nullopt: no limit.
    std::optional<std::chrono::milliseconds> request_timeout{10'000};
    std::chrono::seconds idle_connection_timeout{90};
    std::chrono::seconds tcp_keepalive{30};
    std::vector<std::pair<std::string, std::string>> default_headers;
    long max_redirects = 10;
    // Certificate authorities to trust in place of the system's (tests); verification stays on.
    std::optional<std::filesystem::path> ca_file;
    // When given, a request ends soon after it is requested (libcurl asks at least once a second,
    // also while nothing arrives). Not owned: it outlives the client.
    const rt::Interrupt* interrupt = nullptr;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
    std::string body;
    // Set when the answer's head arrived but its body could not be read completely.
    std::optional<HttpError> body_error;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    static std::expected<HttpClient, HttpError> create(ClientSettings settings);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // A GET whose body is read up to `max_body_bytes`. Fails only when no answer arrived
    // (connection, TLS, time-out, unusable URL) or the interrupt ended the request; an answer whose
    // body broke off or passed the limit is a response with `body_error` set (and no body).
    std::expected<HttpResponse, HttpError> get(const std::string& url, std::size_t max_body_bytes);
    // The interrupt of the settings, or null.
    const rt::Interrupt* interrupt() const;

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "404 Not Found"; a number without a standard reason phrase gets "<unknown status code>".
std::string status_text(long status);

}  // namespace qm::api
