// The one owner account: its password and the one-time set-up link.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// Shorter passwords fall to a guess in a loop against a stolen database.
inline constexpr std::size_t kMinPasswordLength = 10;

// Hashes and saves a new password; every session ends and the set-up link
// closes. Refused when too short.
MaybeError setOwnerPassword(Store& store, std::string_view password);

// The set-up link's form: sets the password when `key` is still the open
// set-up key, claimed in one transaction with the new hash, so that of
// several posts racing with one link exactly one wins. False when the key is
// not (or no longer) open; an error for a password that is too short.
Result<bool> setPasswordWithSetupKey(Store& store, std::string_view key, std::string_view password);

// A fresh one-time set-up key (its digest replaces any older one).
Result<std::string> openSetupKey(Store& store);

// Whether a key opens the set-up link that is open now.
bool setupKeyMatches(Store& store, std::string_view key);

}  // namespace sorvel::site
