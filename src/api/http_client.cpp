/*
 * Runs blocking GET requests on one libcurl easy handle per client. create configures the handle
 * once with headers, time-outs and callbacks that point into Impl. Each get clears the state of
 * the previous request, performs the transfer while on_header and the answer cap fill Impl, then
 * sorts the outcome into a response, a response with body_error, or an error. As that state is
 * shared by successive requests, one client serves one request at a time.
 */
#include "api/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "util/curl_easy.hpp"
#include "util/http_status.hpp"
#include "util/text.hpp"

namespace qm::api {

namespace {

// Sorts libcurl's result code into the few kinds callers tell apart. Name resolution failures
// count as Connect, like a refused connection; a code not listed, a TLS failure for example,
// becomes Other.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Kind::Connect;
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpError::Kind::Decode;
        default:
            return HttpError::Kind::Other;
    }
}

}  // namespace

std::string status_text(long status) {
    return http_status_text(status);
}

// Returns a copy of the first match in arrival order, so a repeated header shows only its first
// value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_equal_ignoring_case(k, name))
            return v;
    return std::nullopt;
}

struct HttpClient::Impl {
    // The handle keeps pointers to `headers`, `answer` and this object: an Impl never moves (the
    // client moves its pointer to it).
    std::unique_ptr<CurlEasy> curl;
    CurlHeaderList headers;
    AnswerCap answer;

    // Null when the settings gave none. on_progress dereferences it unchecked, which holds because
    // create installs that callback only together with an interrupt.
    const rt::Interrupt* interrupt = nullptr;

    // Filled while a request runs.
    HttpResponse response;
    // True once the blank line ending the final head has arrived. After a failed transfer, get
    // uses it to choose between a response with body_error and a plain error.
    bool head_complete = false;

    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the code
    // get checks for.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        const auto* self = static_cast<const Impl*>(user);
        return self->interrupt->requested() ? 1 : 0;
    }

    // libcurl passes one header line per call, without a terminating null, including the status
    // line and the blank line that closes a head.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new head: an earlier one was an interim answer or a redirect that is being followed.
            self->response.headers.clear();
            self->answer.restart();
            self->head_complete = false;
            const auto space = line.find(' ');
            // For "HTTP/1.1 404 Not Found" the first space is at index 8 and the three characters
            // after it give 404. Without a readable number the status stays 0.
            const std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 3);
            long status = 0;
            std::from_chars(code.data(), code.data() + code.size(), status);
            self->response.status = status;
        } else if (line.empty()) {
            // A 100 or a 302 with a Location leaves the head open, since another one is due; a 304
            // without Location counts as final.
            const long s = self->response.status;
            const bool interim = s >= 100 && s < 200;
            const bool followed_redirect = s >= 300 && s < 400 && self->response.header("location").has_value();
            self->head_complete = !interim && !followed_redirect;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            self->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        // Any other count would tell libcurl that the callback failed and end the transfer.
        return size * count;
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and moves are defined here because the unique_ptr needs the complete Impl to
// delete it. A moved-from client holds no Impl, so it must not be used for get or interrupt.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// Impl goes on the heap first, so the addresses handed to libcurl below stay valid when the
// finished client is moved.
std::expected<HttpClient, HttpError> HttpClient::create(ClientSettings settings) {
    auto impl = std::make_unique<Impl>();
    auto curl = CurlEasy::create({.max_redirects = settings.max_redirects,
                                  .connect_timeout = settings.connect_timeout,
                                  .request_timeout = settings.request_timeout.value_or(std::chrono::milliseconds{0})});
    if (!curl)
        return std::unexpected(HttpError{HttpError::Kind::Other, "failed to initialise the HTTP client"});
    impl->curl = std::move(*curl);
    CURL* c = impl->curl->get();
    std::vector<std::string> lines;
    for (const auto& [name, value] : settings.default_headers)
        lines.push_back(fmt::format("{}: {}", name, value));
    impl->headers = make_curl_header_list(lines);
    // No default headers gives a null list quite properly; null is a failure only when there were
    // lines to put in it.
    if (!lines.empty() && !impl->headers)
        return std::unexpected(HttpError{HttpError::Kind::Other, "failed to build the HTTP client's headers"});
    // The chain stops at the first option that is refused. NOPROGRESS must be set to 0 because
    // libcurl does not call the progress function by default.
    const bool ok =
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl->headers.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERDATA, impl.get()) == CURLE_OK && impl->answer.attach(*impl->curl) &&
        (!settings.ca_file || curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK) &&
        (!settings.interrupt || (curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                                 curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress) == CURLE_OK &&
                                 curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl.get()) == CURLE_OK));
    impl->interrupt = settings.interrupt;
    if (!ok)
        return std::unexpected(HttpError{HttpError::Kind::Other, "failed to configure the HTTP client"});
    return HttpClient(std::move(impl));
}

std::expected<HttpResponse, HttpError> HttpClient::get(const std::string& url, std::size_t max_body_bytes) {
    Impl& s = *impl_;
    // The previous request's leftovers go first: a stale head_complete would make a refused
    // connection look like an answer.
    s.response = {};
    s.answer.start(max_body_bytes);
    s.head_complete = false;
    s.curl->clear_error();
    CURL* c = s.curl->get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (!s.curl->set_url(url))
        return std::unexpected(HttpError{HttpError::Kind::Other, "failed to set the request's address"});
    const CURLcode code = s.curl->perform();
    if (code == CURLE_OK) {
        s.response.body = s.answer.take();
        return std::move(s.response);
    }
    // This comes before the head_complete test, so an interrupt in the middle of a body is
    // reported as Interrupted and not as a response with body_error.
    if (code == CURLE_ABORTED_BY_CALLBACK && s.interrupt && s.interrupt->requested()) {
        // Whatever arrived of the answer is of no use to anyone.
        s.answer.restart();
        return std::unexpected(HttpError{HttpError::Kind::Interrupted, "the request was interrupted"});
    }
    HttpError error;
    // The cap's own findings go before libcurl's code: too large a body is Other and a late one
    // Timeout, whatever code perform returned.
    if (s.answer.exceeded()) {
        error = {HttpError::Kind::Other, s.answer.exceeded_text()};
    } else if (s.answer.late()) {
        error = {HttpError::Kind::Timeout,
                 fmt::format("{}: {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), s.answer.late_text())};
    } else {
        const std::string_view detail = s.curl->error_detail();
        error = {kind_of(code), (detail.empty() ? std::string(curl_easy_strerror(code))
                                                : fmt::format("{}: {}", curl_easy_strerror(code), detail)) +
                                    s.curl->os_error_note()};
    }
    // The partial body is dropped, so a response with body_error has an empty body.
    s.answer.restart();
    if (!s.head_complete)
        return std::unexpected(std::move(error));
    // Status and headers are kept, so a 200 can come back with body_error set; callers must look
    // at both.
    HttpResponse r = std::move(s.response);
    r.body_error = std::move(error);
    return r;
}

const rt::Interrupt* HttpClient::interrupt() const {
    return impl_->interrupt;
}

}  // namespace qm::api
