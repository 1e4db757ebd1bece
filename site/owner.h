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

// A fresh one-time set-up key (its digest replaces any older one).
Result<std::string> openSetupKey(Store& store);

// Whether a key opens the set-up link that is open now.
bool setupKeyMatches(Store& store, std::string_view key);

}  // namespace sorvel::site
