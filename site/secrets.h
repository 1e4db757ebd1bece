// The website's secrets: access tokens, connection codes, session and
// set-up keys, job ids and the owner's password hash. Secrets are kept only
// as digests; none is ever logged or shown again after it is handed out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace sorvel::site {

// Upper-case letters and digits without the look-alikes 0/O and 1/I: 32
// symbols, so 8 of them carry 40 bits.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::int64_t kCodeLifetimeSeconds = 15 * 60;

// SHA-256 of a secret as 64 lower-case hex digits: what the store keeps.
std::string digestOf(std::string_view secret);

// The agent's prefix followed by 32 random bytes as hex (the agent masks a
// token by its prefix and the letters and digits after it).
Result<std::string> newAccessToken();
// A fresh connection code of kCodeLength symbols.
Result<std::string> newCode();
// A typed code as the store compares it: "-" and " " removed, upper-cased.
std::string cleanCode(std::string_view typed);
// XXXX-XXXX, as a person reads it out.
std::string showCode(std::string_view code);
// 32 random bytes as hex: session cookies, set-up keys.
Result<std::string> newSecretKey();
// A job's public id: letters and digits only, since the agent puts it into a
// path as it is.
Result<std::string> newJobId();

// "pbkdf2-sha256$ITERATIONS$SALT$HASH" with a fresh salt.
Result<std::string> hashPassword(std::string_view password);
// Whether a password matches a stored hash (false for a malformed hash).
bool passwordMatches(std::string_view password, std::string_view stored);

// The form token of a session, drawn from its cookie secret, so a page from
// elsewhere cannot know it and nothing more needs storing.
std::string formToken(std::string_view sessionSecret);

}  // namespace sorvel::site
