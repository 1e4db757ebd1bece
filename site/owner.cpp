#include "site/owner.h"

#include "platform/platform.h"
#include "site/secrets.h"

namespace sorvel::site {

namespace {

Result<std::string> hashOfNew(std::string_view password) {
    if (password.size() < kMinPasswordLength)
        return Error::plain("A password needs at least " + std::to_string(kMinPasswordLength) + " characters.");
    return hashPassword(password);
}

}  // namespace

MaybeError setOwnerPassword(Store& store, std::string_view password) {
    auto hash = hashOfNew(password);
    if (!hash) return hash.error();
    if (auto e = store.setPasswordHash(*hash)) return e;
    if (auto e = store.removeAllSessions()) return e;
    return store.setSetupKeyDigest("");
}

Result<bool> setPasswordWithSetupKey(Store& store, std::string_view key, std::string_view password) {
    auto hash = hashOfNew(password);
    if (!hash) return hash.error();
    return store.claimSetupKey(key.empty() ? std::string() : digestOf(key), *hash);
}

Result<std::string> openSetupKey(Store& store) {
    auto key = newSecretKey();
    if (!key) return key.error();
    if (auto e = store.setSetupKeyDigest(digestOf(*key))) return *e;
    return *key;
}

bool setupKeyMatches(Store& store, std::string_view key) {
    auto open = store.setupKeyDigest();
    return open && !open->empty() && !key.empty() && platform::constantTimeEquals(*open, digestOf(key));
}

}  // namespace sorvel::site
