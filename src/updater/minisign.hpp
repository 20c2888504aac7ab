#pragma once
// minisign signatures (Ed25519; "ED" signs the BLAKE2b-512 digest of the file, the legacy "Ed"
// signs the file itself), checked with OpenSSL.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Standard Base64 with padding; nullopt on any other character or a wrong length.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// `key_file_base64`: the Base64 text of a minisign public-key file (comment line + key line).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view key_file_base64);

// `signature_file_base64`: the Base64 text of a minisign signature file. Checks the algorithm,
// the key id, the signature over `data` and the global signature over the signature and the
// trusted comment. Every failure text contains the word "signature".
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                 std::string_view signature_file_base64);

// "FD7B8092FDD1D6F3", the way minisign prints a key id (hexadecimal, no leading zeros).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qm::updater
