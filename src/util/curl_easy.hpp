#pragma once
// The one owner of a libcurl request handle, set up the way every request of the launcher starts:
// no signals, TLS peers and host names always verified, only the allowed protocols (also after a
// redirect), a bounded number of redirects, a connect time-out and an error buffer. Callers add
// what is their own (headers, callbacks, request time-outs) on top.
#include <curl/curl.h>

#include <array>
#include <chrono>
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
    // Before each request: forget the text of an earlier failure.
    void clear_error() { error_[0] = '\0'; }
    // What libcurl wrote about the last failure; empty when nothing.
    std::string_view error_detail() const { return error_.data(); }
    // The detail when there is one, else libcurl's text for the code.
    std::string error_text(CURLcode code) const;

private:
    CurlEasy() = default;
    std::unique_ptr<CURL, CurlHandleDeleter> handle_;
    std::array<char, CURL_ERROR_SIZE> error_{};
};

}  // namespace qm
