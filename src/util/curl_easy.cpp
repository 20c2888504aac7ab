#include "util/curl_easy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm {
namespace {

// The failures of a step before the request is sent that needs descriptors besides the connection's socket: the name
// lookup (a thread with a pair of sockets, then the system's resolver files and sockets) and the CA file.
bool makes_descriptors_of_its_own(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_SSL_CACERT_BADFILE;
}

// EMFILE or ENFILE when the process cannot have a pair of sockets now (what the name lookup's thread asks for first),
// else 0.
int descriptor_shortage() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int error = errno;
        return error == EMFILE || error == ENFILE ? error : 0;
    }
    const UniqueFd first{pair[0]};
    const UniqueFd second{pair[1]};
    return 0;
}

// An "https://" address, the scheme in any letter case.
bool is_https_url(std::string_view url) {
    constexpr std::string_view Https = "https://";
    return url.size() >= Https.size() && std::equal(Https.begin(), Https.end(), url.begin(),
                                                    [](char lower, char c) { return lower == ascii_lower(c); });
}

}  // namespace

CurlHeaderList make_curl_header_list(std::span<const std::string> lines) {
    CurlHeaderList list;
    for (const auto& line : lines) {
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (!appended)
            return nullptr;
        (void)list.release();  // now part of `appended`
        list.reset(appended);
    }
    return list;
}

std::expected<std::unique_ptr<CurlEasy>, std::string> CurlEasy::create(const CurlSettings& settings) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CurlEasy> easy{new CurlEasy()};
    easy->handle_.reset(curl_easy_init());
    CURL* c = easy->handle_.get();
    if (!c)
        return std::unexpected(std::string{"failed to create the HTTP handle"});
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, easy->error_.data()));
    set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &CurlEasy::open_socket));
    set(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, easy.get()));
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings.protocols));
    set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, settings.redirect_protocols));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, settings.max_redirects > 0 ? 1L : 0L));
    set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count())));
    easy->redirect_protocols_ = settings.redirect_protocols;
    easy->request_timeout_ = settings.request_timeout;
    if (!ok)
        return std::unexpected(std::string{"failed to configure the HTTP handle"});
    return easy;
}

bool CurlEasy::set_url(const std::string& url) {
    CURL* c = handle_.get();
    const char* redirects = is_https_url(url) ? "https" : redirect_protocols_.c_str();
    return curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirects) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
}

CURLcode CurlEasy::perform() {
    descriptor_error_ = 0;
    const CURLcode code = curl_easy_perform(handle_.get());
    if (code != CURLE_OK && descriptor_error_ == 0 && makes_descriptors_of_its_own(code))
        descriptor_error_ = descriptor_shortage();
    return code;
}

std::string CurlEasy::error_text(CURLcode code) const {
    return (error_[0] != '\0' ? std::string{error_.data()} : std::string{curl_easy_strerror(code)}) + os_error_note();
}

std::string CurlEasy::os_error_note() const {
    if (!out_of_descriptors())
        return {};
    return " (" + os_error_text(descriptor_error_) + ")";
}

curl_socket_t CurlEasy::open_socket(void* easy, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    static_cast<CurlEasy*>(easy)->descriptor_error_ = fd < 0 ? errno : 0;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

bool AnswerCap::attach(CurlEasy& easy) {
    timeout_ = easy.request_timeout();
    CURL* c = easy.get();
    return curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AnswerCap::on_data) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_WRITEDATA, this) == CURLE_OK;
}

void AnswerCap::start(std::size_t limit) {
    limit_ = limit;
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    late_ = false;
    restart();
}

void AnswerCap::restart() {
    body_ = std::string{};  // gives the memory back, not only the bytes
    exceeded_ = false;
}

bool AnswerCap::deadline_passed(CURLcode code) const {
    if (late_)
        return true;
    // libcurl judges its time-out by a millisecond timer of its own and has been seen to end a
    // request half a millisecond before this clock says the time is up.
    constexpr auto TimerLeeway = std::chrono::milliseconds{5};
    return code == CURLE_OPERATION_TIMEDOUT && timeout_.count() > 0 &&
           std::chrono::steady_clock::now() >= deadline_ - TimerLeeway;
}

std::string AnswerCap::exceeded_text() const {
    return fmt::format("the answer is larger than the limit of {} bytes", limit_);
}

std::string AnswerCap::late_text() const {
    return fmt::format("the answer did not arrive within {} milliseconds", timeout_.count());
}

std::size_t AnswerCap::on_data(char* data, std::size_t size, std::size_t count, void* self) {
    auto& cap = *static_cast<AnswerCap*>(self);
    const std::size_t n = size * count;
    if (cap.timeout_.count() > 0 && std::chrono::steady_clock::now() >= cap.deadline_) {
        cap.late_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (n > cap.limit_ - std::min(cap.body_.size(), cap.limit_)) {
        cap.exceeded_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        if (cap.body_.empty()) {
            // The whole limit at once: address space only, pages are taken as the bytes arrive, and
            // nothing is copied as the body grows. Where it cannot be had, the body grows piece by piece.
            try {
                cap.body_.reserve(cap.limit_);
            } catch (const std::bad_alloc&) {
            }
        }
        cap.body_.append(data, n);
    } catch (const std::bad_alloc&) {
        return CURL_WRITEFUNC_ERROR;  // nothing may be thrown through libcurl
    }
    return n;
}

}  // namespace qm
