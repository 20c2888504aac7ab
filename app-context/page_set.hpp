#pragma once
// The web pages compiled into the launcher, Brotli-compressed, keyed by "/path".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

struct PageEntry {
    std::string_view key;
    std::span<const std::uint8_t> data;  // Brotli
};

struct ServedPage {
    std::string key;  // the key that was finally used
    std::string mime_type;
    std::vector<std::uint8_t> body;
};

class PageSet {
public:
    PageSet(std::span<const PageEntry> entries, std::vector<std::string> script_hashes);

    // The embedded set of this build.
    static PageSet embedded();

    // Decompressed bytes of the entry, or nullopt. A key without the leading "/" gets one.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // Answers a request path: percent-decodes it, then tries the key, key + ".html",
    // key + "/index.html" and last "index.html".
    ServedPage serve(std::string_view request_path) const;

    std::span<const PageEntry> entries() const { return entries_; }
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }

    static std::string mime_type_for(std::string_view key);
    static std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> data);

private:
    std::span<const PageEntry> entries_;
    std::vector<std::string> script_hashes_;
};

}  // namespace qm::app
