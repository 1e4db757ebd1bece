// The one owner account: its password, the one-time set-up link and the
// console's one-time sign-in links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// Shorter passwords fall to a guess in a loop against a stolen database.
inline constexpr std::size_t kMinPasswordLength = 10;
// Far beyond any pass phrase, and a moment of hashing at most.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
// Long enough to open the link on another device, short enough that one
// left in a terminal's scroll-back is soon of no use.
inline constexpr std::int64_t kSigninLinkSeconds = 15 * 60;

// Hashes and saves a new password; every session ends and the set-up link
// closes. Refused when too short.
MaybeError setOwnerPassword(Store& store, std::string_view password);

// The set-up link's form: sets the password when `key` is still the open
// set-up key, claimed in one transaction with the new hash, so that of
// several posts racing with one link exactly one wins. False when the key is
// not (or no longer) open; an error for a password that is too short.
Result<bool> setPasswordWithSetupKey(Store& store, std::string_view key, std::string_view password);

// A fresh one-time set-up key while no password is set (its digest goes to
// the store). First: only when none is open yet, so that several processes
// starting on a fresh database give one link, the first one's. Fresh:
// replacing the open one. None when no key was opened.
enum class SetupKey { First, Fresh };
Result<std::optional<std::string>> openSetupKey(Store& store, SetupKey which);

// Whether a key opens the set-up link that is open now.
bool setupKeyMatches(Store& store, std::string_view key);

// A new one-time sign-in link's key, valid for kSigninLinkSeconds.
Result<std::string> openSigninLink(Store& store, std::int64_t now);
// Whether the link's key would sign in now, and using it once.
Result<LinkOutcome> signinLinkState(Store& store, std::string_view key, std::int64_t now);
Result<LinkOutcome> useSigninLink(Store& store, std::string_view key, std::int64_t now);

// The console's lines that hand a link out; `address` ends with "/".
std::string setupLinkLine(const std::string& address, const std::string& key);
std::string signinLinkLine(const std::string& address, const std::string& key);
// What a site process prints at start when another made the set-up link:
// `command` is the console command that prints a fresh one.
std::string setupLinkElsewhereLine(const std::string& command);

}  // namespace sorvel::site
