/*
 * Keeps one OpenSSL digest context from start through any number of updates to a single
 * finish_hex.
 */
#include "util/sha1.hpp"

#include <array>

#include <openssl/evp.h>

#include "util/text.hpp"

namespace qm {

void Sha1::Free::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

std::optional<Sha1> Sha1::start() {
    Sha1 digest{EVP_MD_CTX_new()};
    // On failure `digest` still owns the context, if there is one, and frees it.
    if (!digest.ctx_ || EVP_DigestInit_ex(digest.ctx_.get(), EVP_sha1(), nullptr) != 1)
        return std::nullopt;
    return digest;
}

void Sha1::update(const void* bytes, std::size_t length) {
    EVP_DigestUpdate(ctx_.get(), bytes, length);
}

std::string Sha1::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &md_len);
    // SHA-1 fills 20 bytes of the larger buffer.
    return lower_hex({md.data(), md_len});
}

}  // namespace qm
