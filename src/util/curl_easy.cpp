#include "util/curl_easy.hpp"

#include <mutex>

namespace qm {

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
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings.protocols));
    set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, settings.redirect_protocols));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, settings.max_redirects > 0 ? 1L : 0L));
    set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())));
    if (!ok)
        return std::unexpected(std::string{"failed to configure the HTTP handle"});
    return easy;
}

std::string CurlEasy::error_text(CURLcode code) const {
    return error_[0] != '\0' ? std::string{error_.data()} : std::string{curl_easy_strerror(code)};
}

}  // namespace qm
