#include "updater/http_client.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/curl_easy.hpp"

namespace qm::updater {
namespace {

constexpr long MaxRedirects = 10;

struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->limit && sink->body.size() + n > sink->limit) {
        sink->too_large = true;
        return 0;  // makes curl fail the transfer
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpRequestOptions& options) {
    auto curl = CurlEasy::create({.protocols = "https",
                                  .redirect_protocols = "https",
                                  .max_redirects = MaxRedirects,
                                  .connect_timeout = options.connect_timeout});
    if (!curl)
        return std::unexpected("could not start an HTTP request");
    CurlHeaderList headers;
    if (!options.accept.empty())
        headers = make_curl_header_list(std::vector<std::string>{"Accept: " + options.accept});
    Sink sink{.limit = options.max_body_bytes};
    CURL* c = (*curl)->get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (options.ca_file)
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmar-zerith-launcher");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    if (options.stall_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    }
    if (options.max_body_bytes)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("the answer of {} is larger than {} bytes", url, options.max_body_bytes));
    if (rc != CURLE_OK)
        return std::unexpected(fmt::format("network error while requesting {}: {}", url, (*curl)->error_text(rc)));
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace qm::updater
