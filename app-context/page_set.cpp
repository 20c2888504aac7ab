/*
 * Answers requests for the launcher's pages from a compressed set held in memory. A request path
 * is stripped of its query, percent-decoded and given a leading slash, then tried under several
 * keys. Each lookup scans the entries in order and unpacks the match afresh, so nothing is cached
 * and a lookup changes no state. An entry that fails to unpack counts as missing, which moves the
 * request on to its next candidate.
 */
#include "page_set.hpp"

#include <brotli/decode.h>

#include <memory>

namespace qm::app {
namespace {

std::string percent_decode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // An escape that is cut short or has a non-hex digit is copied as it stands: "%2F" gives 2
        // * 16 + 15 = 47, a slash, while "%2" and "%zz" stay unchanged.
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string with_slash(std::string_view key) {
    if (!key.empty() && key.front() == '/')
        return std::string{key};
    return "/" + std::string{key};
}

}  // namespace

// The entries are only viewed, so the array and the bytes it refers to must outlive this object
// and its copies.
PageSet::PageSet(std::span<const PageEntry> entries, std::vector<std::string> script_hashes)
    : entries_(entries), script_hashes_(std::move(script_hashes)) {}

std::optional<std::vector<std::uint8_t>> PageSet::brotli_decode(std::span<const std::uint8_t> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state{
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance};
    if (!state)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[64 * 1024];
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        // The decoder advances next_in and next_out itself; whatever it wrote to the buffer is
        // kept before the result is examined.
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        return std::nullopt;  // error, or input ended early
    }
}

std::optional<std::vector<std::uint8_t>> PageSet::get(std::string_view key) const {
    const std::string wanted = with_slash(key);
    for (const auto& entry : entries_)
        if (entry.key == wanted)
            return brotli_decode(entry.data);
    return std::nullopt;
}

std::string PageSet::mime_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) {
        return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
    };
    if (ends(".html"))
        return "text/html";
    if (ends(".js") || ends(".mjs"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    if (ends(".json"))
        return "application/json";
    if (ends(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

ServedPage PageSet::serve(std::string_view request_path) const {
    std::string path{request_path};
    // Cut before decoding, so that an encoded "%3F" remains part of the key.
    if (auto q = path.find_first_of("?#"); q != std::string::npos)
        path.resize(q);
    const std::string key = with_slash(percent_decode(path));
    // The key has at least its slash, so back() is valid. "/about?x=1" tries "/about",
    // "/about.html", "/about/index.html" and "/index.html".
    const std::string candidates[] = {key, key + ".html",
                                      (key.back() == '/' ? key + "index.html" : key + "/index.html"), "/index.html"};
    for (const auto& candidate : candidates) {
        if (auto body = get(candidate))
            return {candidate, mime_type_for(candidate), std::move(*body)};
    }
    // Reached when even the index page is absent or does not unpack: the body is empty.
    return {"/index.html", "text/html", {}};
}

}  // namespace qm::app
