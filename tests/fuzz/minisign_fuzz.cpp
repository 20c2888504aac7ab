// minisign key and signature files as the self-update reads them (Base64 of the whole file). Only
// the genuine signature of the test release verifies; anything else is refused without a crash.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

namespace {

namespace up = qm::updater;

// A key made for these runs only, and its two signatures of the test release below: over the
// file's BLAKE2b-512 digest ("ED") and, the legacy form, over the file itself ("Ed").
constexpr std::string_view KeyFile =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0MxMjYwMUI4NzgyNEUzMApSV1F3VG9LSEcyQVNQUEdWOWFFcXgxVF"
    "F2dENUZDNmV1huT0FaLzVnWkVua1EwNVBuaFYxRzI3ago=";
constexpr std::string_view Release = "quillmar-zerith-launcher 0.18.0 x86_64";
struct Genuine {
    std::string_view signature_line;
    std::string_view trusted_comment;
};
constexpr Genuine Signatures[] = {
    {"RUQwToKHG2ASPOz+adLX4pTTwEJYkoNtPRBo+UlQ/TbMW/7urb1BVeVnreyl5piYytdrcCFj7//TZigzHsscVeSfKMSwyNs7EAY=",
     "trusted comment: timestamp:1700000000\tfile:data"},
    {"RWQwToKHG2ASPAq6Ois5VtPTHQVgcc9X31zwlvldauDs9Sqkb8uqwPAjASJBk/r+On6TJtaOqluXJbV0PHifzAagD0D5izl1JQg=",
     "trusted comment: timestamp:1797272361\tfile:data"},
};

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? bytes[i + j] : 0);
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? Alphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const up::MinisignPublicKey key = [] {
        auto parsed = up::parse_minisign_public_key(KeyFile);
        FUZZ_CHECK(parsed.has_value());
        return *parsed;
    }();
    const std::string_view text = fuzz::text_of(data, size);

    // Base64 reads back from its own writing.
    if (const auto bytes = up::decode_base64(text)) {
        const std::string written = encode_base64(*bytes);
        FUZZ_CHECK(up::decode_base64(written) == bytes);
    }

    if (const auto parsed = up::parse_minisign_public_key(text))
        FUZZ_CHECK(up::key_id_text(parsed->key_id).size() <= 16);

    const auto verified = up::verify_minisign(key, Release, text);
    if (!verified) {
        FUZZ_CHECK(verified.error().find("signature") != std::string::npos);
        return 0;
    }
    // Only the genuine signature and trusted comment can pass.
    const auto file = up::decode_base64(text);
    FUZZ_CHECK(file.has_value());
    const auto lines = lines_of({reinterpret_cast<const char*>(file->data()), file->size()});
    FUZZ_CHECK(lines.size() >= 4);
    FUZZ_CHECK(std::ranges::any_of(Signatures, [&](const Genuine& g) {
        return up::decode_base64(lines[1]) == up::decode_base64(g.signature_line) && lines[2] == g.trusted_comment;
    }));
    return 0;
}
