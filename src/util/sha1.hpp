#pragma once
// A SHA-1 computed while the bytes stream by, answered as manifests write it: what the download checks a body against
// and what an update compares a file in place with.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <openssl/types.h>

namespace qm {

class Sha1 {
public:
    // A digest ready for bytes; none where the crypto library cannot start one.
    static std::optional<Sha1> start();

    void update(const void* bytes, std::size_t length);
    // Ends the digest: 40 lower-case hexadecimal digits. No more bytes may follow.
    std::string finish_hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    explicit Sha1(EVP_MD_CTX* ctx) : ctx_(ctx) {}
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace qm
