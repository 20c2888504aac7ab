/*
 * Decodes minisign key and signature files and decides whether a download matches its signature.
 * Both files arrive wrapped in Base64 as a whole and hold further Base64 on their key and
 * signature lines, so decode_base64 runs at two levels with lines_of between them. The key parsed
 * by parse_minisign_public_key is handed to verify_minisign, which checks form, algorithm and key
 * id before any cryptography and succeeds only when both the signature of the data and that of the
 * trusted comment hold. No state is kept between calls.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace qm::updater {
namespace {

// Lets a unique_ptr release the OpenSSL object on every way out, early returns included.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Sizes after decoding. Two algorithm letters and the key id come before the payload, so a key
// line decodes to 2 + 8 + 32 = 42 bytes and a signature line to 2 + 8 + 64 = 74.
constexpr std::size_t KeyIdBytes = 8;
constexpr std::size_t PublicKeyBytes = 32;
constexpr std::size_t SignatureBytes = 64;
constexpr std::string_view UntrustedPrefix = "untrusted comment:";
// Ends with a space, unlike the prefix above: what follows it is signed text, so exactly this much
// must be cut off.
constexpr std::string_view TrustedPrefix = "trusted comment: ";

// Returns views into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept, so positions still count: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// `signature` must point at 64 readable bytes, as no length comes with it. An OpenSSL failure and
// a wrong signature both answer false, so an error can't pass for a match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::uint8_t* message, std::size_t length,
                    const std::uint8_t* signature) {
    PkeyPtr pkey{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size())};
    MdCtxPtr ctx{EVP_MD_CTX_new()};
    // No digest is named because Ed25519 does its own hashing; OpenSSL offers it only as a
    // one-shot call over the whole message.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature, SignatureBytes, message, length) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size())
        return std::nullopt;
    return out;
}

// Answers -1 for everything outside the alphabet, '=' and line breaks included; decode_base64
// deals with padding before it asks.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

// Empty text decodes to an empty vector, not to nullopt, so callers check the decoded size or
// content themselves.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only at the very end of the text: "TQ==" has 2, "TWE=" has 1. In "TQ=A"
        // the last character is no '=', so the count is 0 and the '=' is refused as a bad
        // character.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int v = 0;
            if (j < 4 - static_cast<std::size_t>(pad)) {
                v = base64_value(text[i + j]);
                if (v < 0)
                    return std::nullopt;
            }
            // Four 6-bit values make 24 bits, padding adding zeros. "TWE=" is 19, 22, 4, 0, which
            // gives 0x4D6100; with one pad only the bytes 4D and 61 are kept.
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::uint64_t value = 0;  // stored little-endian
    // Goes from the last byte to the first, so the bytes F3 D6 D1 FD 92 80 7B FD print as
    // FD7B8092FDD1D6F3.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
        value = value << 8 | *it;
    return fmt::format("{:X}", value);
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view key_file_base64) {
    if (key_file_base64.empty())
        return std::unexpected("no update public key is configured");
    const auto file = decode_base64(key_file_base64);
    if (!file)
        return std::unexpected("the update public key is not valid Base64");
    const std::string_view text{reinterpret_cast<const char*>(file->data()), file->size()};
    const auto lines = lines_of(text);
    // Takes the first line that is neither blank nor an untrusted comment, so a file without its
    // comment line works too.
    const auto key_line =
        std::ranges::find_if(lines, [](std::string_view l) { return !l.empty() && !l.starts_with(UntrustedPrefix); });
    if (key_line == lines.end())
        return std::unexpected("the update public key holds no key line");
    const auto raw = decode_base64(*key_line);
    // The size is tested before the letters are read, which keeps the indexing and the copies
    // below in range. A public key carries "Ed" whichever of the two algorithms its signatures
    // use.
    if (!raw || raw->size() != 2 + KeyIdBytes + PublicKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("the update public key is not a minisign Ed25519 public key");
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, KeyIdBytes, key.key_id.begin());
    std::copy_n(raw->begin() + 2 + KeyIdBytes, PublicKeyBytes, key.key.begin());
    return key;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                 std::string_view signature_file_base64) {
    const auto file = decode_base64(signature_file_base64);
    if (!file)
        return std::unexpected("the update signature is not valid Base64");
    const std::string_view text{reinterpret_cast<const char*>(file->data()), file->size()};
    const auto lines = lines_of(text);
    // Lines are found by position: untrusted comment, signature, trusted comment, global
    // signature. The count is tested first so that the indexing stays in range.
    if (lines.size() < 4 || !lines[0].starts_with(UntrustedPrefix) || !lines[2].starts_with(TrustedPrefix))
        return std::unexpected("the update signature is not a minisign signature file");
    const auto sig = decode_base64(lines[1]);
    const auto global_sig = decode_base64(lines[3]);
    if (!sig || sig->size() != 2 + KeyIdBytes + SignatureBytes || !global_sig || global_sig->size() != SignatureBytes)
        return std::unexpected("the update signature is not a minisign signature file");

    const std::string_view algorithm{reinterpret_cast<const char*>(sig->data()), 2};
    if (algorithm != "ED" && algorithm != "Ed")
        return std::unexpected(fmt::format("unsupported signature algorithm \"{}\"", algorithm));
    std::array<std::uint8_t, 8> key_id{};
    std::copy_n(sig->begin() + 2, KeyIdBytes, key_id.begin());
    // Compared before verifying, so that a signature by another key is reported with both ids and
    // not as a damaged download.
    if (key_id != key.key_id)
        return std::unexpected(fmt::format("the signature was made with key {}, but the update public key is {}",
                                           key_id_text(key_id), key_id_text(key.key_id)));

    // Points into `sig`, past the letters and the key id; the size check above guarantees 64 bytes
    // from here.
    const std::uint8_t* signature = sig->data() + 2 + KeyIdBytes;
    bool valid = false;
    // With "ED" the signed message is the 64-byte digest, not the data. If the digest can't be
    // made, `valid` stays false.
    if (algorithm == "ED") {
        const auto digest = blake2b512(data);
        valid = digest && ed25519_verify(key.key, digest->data(), digest->size(), signature);
    } else {
        valid = ed25519_verify(key.key, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), signature);
    }
    if (!valid)
        return std::unexpected("signature verification failed: the download does not match its signature");

    // The trusted comment is covered by the global signature together with the file's signature.
    const auto comment = lines[2].substr(TrustedPrefix.size());
    // The signed message is the 64 raw signature bytes followed by the comment without its prefix
    // or line end; a comment of 20 bytes makes 84. This ties the comment to this one signature.
    std::vector<std::uint8_t> signed_comment(signature, signature + SignatureBytes);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key.key, signed_comment.data(), signed_comment.size(), global_sig->data()))
        return std::unexpected("signature verification failed: the trusted comment of the signature was altered");
    return {};
}

}  // namespace qm::updater
