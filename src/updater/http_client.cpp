/*
 * Makes one blocking HTTPS request per call with a curl handle of its own, so calls share no
 * state. The options become curl settings first, then the AnswerCap is attached and started before
 * the transfer, as it both collects the body and tells afterwards why a transfer was cut short.
 * The outcome is then sorted from the most specific cause to the most general: too large, deadline
 * passed, any other curl error, and only then a response.
 */
#include "updater/http_client.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/curl_easy.hpp"

namespace qm::updater {
namespace {

constexpr long MaxRedirects = 10;

}  // namespace

std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpRequestOptions& options) {
    auto curl = CurlEasy::create({.protocols = "https",
                                  .redirect_protocols = "https",
                                  .max_redirects = MaxRedirects,
                                  .connect_timeout = options.connect_timeout,
                                  .request_timeout = options.total_timeout});
    if (!curl)
        return std::unexpected("could not start an HTTP request");
    // libcurl keeps only a pointer to this list, so it has to live until the transfer has ended.
    CurlHeaderList headers;
    if (!options.accept.empty())
        headers = make_curl_header_list(std::vector<std::string>{"Accept: " + options.accept});
    AnswerCap answer;
    CURL* c = (*curl)->get();
    (*curl)->set_url(url);
    if (options.ca_file)
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmar-zerith-launcher");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The stall rule needs both options; with a zero time neither is set and libcurl's default, no
    // such limit, stays.
    if (options.stall_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    }
    answer.attach(**curl);
    answer.start(options.max_body_bytes);

    const CURLcode rc = (*curl)->perform();
    // Asked before the curl code is looked at, so that an oversized body gets its own text and not
    // that of a network error.
    if (answer.exceeded())
        return std::unexpected(
            fmt::format("the answer of {} is larger than the limit of {} bytes", url, answer.limit()));
    // Time-outs of the connection and of the stall rule end the same way; only this one is the deadline.
    if (answer.deadline_passed(rc))
        return std::unexpected(fmt::format("the answer of {} did not arrive within {:g} seconds", url,
                                           std::chrono::duration<double>(options.total_timeout).count()));
    if (rc != CURLE_OK)
        return std::unexpected(fmt::format("network error while requesting {}: {}", url, (*curl)->error_text(rc)));
    HttpResponse response;
    // libcurl writes a long through this pointer, so the field must keep that type. After
    // redirects it is the status of the last answer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = answer.take();
    return response;
}

}  // namespace qm::updater
