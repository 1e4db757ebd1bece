/*
 * Keeps the owner's password and the one-time links in the store as hashes and digests. A password
 * passes one length check and is hashed before the store is touched, whether it comes from the
 * console or from the set-up form. A new key goes back to the caller in plain form while its
 * digest is saved, and a key that comes in later is digested the same way and compared or looked
 * up. The remaining functions word the console lines that carry the links.
 */
#include "site/owner.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "site/secrets.h"

namespace sorvel::site {

namespace {

Result<std::string> hashOfNew(std::string_view password) {
    // Both limits come before the hashing, so a text of 9 or 1025 bytes costs no hash.
    if (password.size() < kMinPasswordLength)
        return Error::plain("A password needs at least " + std::to_string(kMinPasswordLength) + " characters.");
    // The console's password too, not only the set-up page's.
    if (password.size() > kMaxPasswordBytes)
        return Error::plain(fmt::format("A password holds at most {} bytes.", kMaxPasswordBytes));
    return hashPassword(password);
}

}  // namespace

MaybeError setOwnerPassword(Store& store, std::string_view password) {
    // Hashing goes first: a refused password leaves the old one, the sessions and the set-up link
    // as they were.
    auto hash = hashOfNew(password);
    if (!hash) return hash.error();
    // Sessions end after the new hash is saved, so a failed save signs nobody out.
    if (auto e = store.setPasswordHash(*hash)) return e;
    if (auto e = store.removeAllSessions()) return e;
    return store.setSetupKeyDigest("");
}

Result<bool> setPasswordWithSetupKey(Store& store, std::string_view key, std::string_view password) {
    // A password refused here has not claimed the key, so the same link can be tried again with a
    // better one.
    auto hash = hashOfNew(password);
    if (!hash) return hash.error();
    return store.claimSetupKey(key.empty() ? std::string() : digestOf(key), *hash);
}

Result<std::optional<std::string>> openSetupKey(Store& store, SetupKey which) {
    auto key = newSecretKey();
    if (!key) return key.error();
    // The store gets the digest alone, so a lost key cannot be read back from it: a fresh one has
    // to be opened.
    auto opened = store.openSetupKey(digestOf(*key), which == SetupKey::Fresh);
    if (!opened) return opened.error();
    // When the store opened nothing, the key just made is dropped, as no link would answer to it.
    return *opened ? std::optional<std::string>(std::move(*key)) : std::nullopt;
}

bool setupKeyMatches(Store& store, std::string_view key) {
    auto open = store.setupKeyDigest();
    // A store that fails to answer counts as no match. The comparison takes the same time wherever
    // the digests differ, so timing does not tell how much of one was right.
    return open && !open->empty() && !key.empty() && platform::constantTimeEquals(*open, digestOf(key));
}

Result<std::string> openSigninLink(Store& store, std::int64_t now) {
    auto key = newSecretKey();
    if (!key) return key.error();
    // The end is fixed when the link is made: opened at 1000, it is saved with 1900.
    if (auto e = store.addSigninLink(digestOf(*key), now + kSigninLinkSeconds)) return *e;
    return *key;
}

Result<LinkOutcome> signinLinkState(Store& store, std::string_view key, std::int64_t now) {
    if (key.empty()) return LinkOutcome::Unknown;
    return store.signinLink(digestOf(key), now);
}

Result<LinkOutcome> useSigninLink(Store& store, std::string_view key, std::int64_t now) {
    if (key.empty()) return LinkOutcome::Unknown;
    return store.useSigninLink(digestOf(key), now);
}

std::string setupLinkLine(const std::string& address, const std::string& key) {
    return fmt::format("Set the owner's password (this link works once): {}setup?key={}", address, key);
}

std::string signinLinkLine(const std::string& address, const std::string& key) {
    // The minutes follow the constant, 900 / 60 = 15, so the text and the real limit cannot drift
    // apart.
    return fmt::format("Sign in on one browser within {} minutes (this link works once): {}signin/link?key={}",
                       kSigninLinkSeconds / 60, address, key);
}

std::string setupLinkElsewhereLine(const std::string& command) {
    return "A set-up link was printed already, by another site process on this database or at an earlier start, "
           "and it still works. For a fresh one that replaces it: " +
           command;
}

}  // namespace sorvel::site
