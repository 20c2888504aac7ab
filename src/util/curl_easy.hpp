#pragma once
// The one owner of a libcurl request handle, set up the way every request of the launcher starts:
// no signals, TLS peers and host names always verified, only the allowed protocols (also after a
// redirect), a bounded number of redirects, a connect time-out, a deadline for the whole request
// and an error buffer. Callers add what is their own (headers, callbacks) on top; an answer read
// into memory goes through an AnswerCap.
#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace qm {

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlHeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlHeaderListDeleter>;

// The lines as a libcurl header list; nullptr when it cannot be built (or `lines` is empty).
CurlHeaderList make_curl_header_list(std::span<const std::string> lines);

struct CurlSettings {
    const char* protocols = "http,https";
    const char* redirect_protocols = "http,https";
    long max_redirects = 10;                       // 0: redirects are not followed
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
    // From the start of a request until its whole body has been read, redirects included; 0: none.
    std::chrono::milliseconds request_timeout{0};
};

// libcurl keeps the address of its error buffer: not copied or moved (held by a unique_ptr).
class CurlEasy {
public:
    // Initialises libcurl once per process, then makes and sets up a handle; an error text when
    // either fails.
    static std::expected<std::unique_ptr<CurlEasy>, std::string> create(const CurlSettings& settings = {});
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    CURL* get() const { return handle_.get(); }
    std::chrono::milliseconds request_timeout() const { return request_timeout_; }
    // The address of the next request. Redirects from an https address stay on https, whatever the
    // settings allow, so that nothing asked for over TLS is ever fetched in the clear.
    bool set_url(const std::string& url);
    // Runs the request (curl_easy_perform). A step on the way to the server that makes descriptors of its own fails
    // for want of them with nothing to say so (libcurl reports a name lookup whose thread could not start, or a CA
    // file it could not open, as a host it could not resolve or a certificate file it could not use): such a failure
    // is noted as a want of descriptors (out_of_descriptors()) when the process has none free right after it.
    CURLcode perform();
    // Before each request: forget the text of an earlier failure.
    void clear_error() {
        error_[0] = '\0';
        descriptor_error_ = 0;
    }
    // What libcurl wrote about the last failure; empty when nothing.
    std::string_view error_detail() const { return error_.data(); }
    // The detail when there is one, else libcurl's text for the code; with os_error_note().
    std::string error_text(CURLcode code) const;
    // " (Too many open files (os error 24))" when the last request failed for want of descriptors (a socket that
    // could not be made, or a step of perform()'s), else empty: libcurl reports such a socket as a server it could not
    // reach.
    std::string os_error_note() const;
    bool out_of_descriptors() const { return descriptor_error_ == EMFILE || descriptor_error_ == ENFILE; }

private:
    CurlEasy() = default;
    // Makes libcurl's sockets (close-on-exec), noting why one could not be made: libcurl keeps no error of its own
    // for that.
    static curl_socket_t open_socket(void* easy, curlsocktype purpose, curl_sockaddr* address);
    std::unique_ptr<CURL, CurlHandleDeleter> handle_;
    std::string redirect_protocols_;
    std::chrono::milliseconds request_timeout_{0};
    std::array<char, CURL_ERROR_SIZE> error_{};
    int descriptor_error_ = 0;  // errno of the want of descriptors the last request failed for
};

// The one bound on an answer read into memory, in size and in time. libcurl hands the body over
// piece by piece; the piece that would take it past the limit ends the transfer at once (libcurl
// then fails with CURLE_WRITE_ERROR), so no more than the limit is ever held, whatever the server
// sends or claims. The handle's request time-out is held here too: libcurl notices it promptly
// while nothing arrives, but only late (seconds late) while a body keeps pouring in.
// libcurl keeps its address: not copied or moved.
class AnswerCap {
public:
    AnswerCap() = default;
    AnswerCap(const AnswerCap&) = delete;
    AnswerCap& operator=(const AnswerCap&) = delete;

    // Makes the handle deliver every body here; takes over its request time-out.
    bool attach(CurlEasy& easy);
    // Before each request: empty, bounded by `limit` bytes, and the request's time starts now.
    void start(std::size_t limit);
    // A new head arrived (a followed redirect or an interim answer): its body starts afresh.
    void restart();

    // The body passed the limit.
    bool exceeded() const { return exceeded_; }
    // The request's time-out passed while the body was still arriving.
    bool late() const { return late_; }
    // Whether a request that ended with `code` ran out of its whole time (libcurl's "timed out"
    // also stands for the connect time-out and the low-speed rule).
    bool deadline_passed(CURLcode code) const;
    std::size_t limit() const { return limit_; }
    std::string take() { return std::move(body_); }
    // "the answer is larger than the limit of N bytes"
    std::string exceeded_text() const;
    // "the answer did not arrive within N milliseconds"
    std::string late_text() const;

private:
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self);

    std::string body_;
    std::size_t limit_ = 0;
    std::chrono::milliseconds timeout_{0};
    std::chrono::steady_clock::time_point deadline_{};
    bool exceeded_ = false;
    bool late_ = false;
};

}  // namespace qm
