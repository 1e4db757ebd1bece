// SHA-256, random bytes, a constant-time comparison and PBKDF2 on BCrypt.
#include "platform/windows_internal.h"

#include <bcrypt.h>

#include <limits>

namespace sorvel::platform {

namespace {
// One provider for the process, opened at the first digest and kept.
BCRYPT_ALG_HANDLE sha256Provider() {
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
    }();
    return alg;
}
}  // namespace

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
    std::string digest;  // set once the digest is ended
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ok = sha256Provider() && BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
    if (impl_->hash) BCryptDestroyHash(impl_->hash);
}

void Sha256::update(std::string_view data) {
    if (!impl_->ok || !impl_->digest.empty()) return;
    while (!data.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0))) {
            impl_->ok = false;
            return;
        }
        data.remove_prefix(n);
    }
}

std::string Sha256::hexDigest() {
    if (!impl_->digest.empty()) return impl_->digest;
    unsigned char raw[32];
    // A failed digest is empty, which never equals a published fingerprint.
    if (!impl_->ok || !BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, raw, sizeof raw, 0))) {
        impl_->ok = false;
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
    impl_->digest = out;
    return out;
}

Result<std::string> randomBytes(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<ULONG>::max())) return Error::plain("too many random bytes asked for");
    std::string out(n, '\0');
    if (n > 0 && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return Error::plain("the system's random source failed");
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The length is no secret; only where equal-length texts differ is.
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
    if (iterations < 1 || length == 0 || length > 1024 || password.size() > 0x7fffffff || salt.size() > 0x7fffffff)
        return Error::plain("key derivation asked for out of range");
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return Error::plain("key derivation failed");
    std::string out(length, '\0');
    const NTSTATUS st = BCryptDeriveKeyPBKDF2(
        alg, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())), static_cast<ULONG>(password.size()),
        reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())), static_cast<ULONG>(salt.size()),
        static_cast<ULONGLONG>(iterations), reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(length), 0);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!BCRYPT_SUCCESS(st)) return Error::plain("key derivation failed");
    return out;
}

}  // namespace sorvel::platform
