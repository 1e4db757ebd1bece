// SHA-256, random bytes, a constant-time comparison and PBKDF2 on OpenSSL libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

#include "platform/platform.h"

namespace sorvel::platform {

// Wraps libcrypto behind strings and `Result` values. A hash runs from the constructor through any
// number of `update` calls to `hexDigest`; `ok` turns false at the first libcrypto failure and
// stays so, while a non-empty `digest` marks the hash as ended. The random and key derivation
// functions keep no state and check sizes before narrowing them to the `int` OpenSSL takes.
struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
    std::string digest;  // set once the digest is ended
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // A null context stops the chain here, and `ok` then keeps the later calls away from it.
    impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view data) {
    // An ended context takes no more input, so late data is dropped without an error.
    if (!impl_->ok || !impl_->digest.empty()) return;
    if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) impl_->ok = false;
}

std::string Sha256::hexDigest() {
    // The context can be finalised only once, so repeated calls get the stored text.
    if (!impl_->digest.empty()) return impl_->digest;
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed digest is empty, which never equals a published fingerprint.
    if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, raw, &len) != 1) {
        impl_->ok = false;
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: byte 0x3a becomes "3a", and the 32 raw bytes become 64 characters.
        out += kHex[raw[i] >> 4];
        out += kHex[raw[i] & 0x0f];
    }
    impl_->digest = out;
    return out;
}

Result<std::string> randomBytes(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Error::plain("too many random bytes asked for");
    std::string out(n, '\0');
    // Zero bytes asked for gives an empty string, not an error.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return Error::plain("the system's random source failed");
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The length is no secret; only where equal-length texts differ is.
    if (a.size() != b.size()) return false;
    // Unlike memcmp, the time taken does not show where the first difference lies.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 std::size_t length) {
    constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
    // An empty password or salt passes; an empty result does not.
    if (iterations < 1 || length == 0 || length > 1024 || password.size() > kIntMax || salt.size() > kIntMax)
        return Error::plain("key derivation asked for out of range");
    std::string out(length, '\0');
    // Each 32 bytes of output cost the full iteration count, so 64 bytes take twice the work.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return Error::plain("key derivation failed");
    return out;
}

}  // namespace sorvel::platform
