// What both HTTP clients of the platform layer agree on: the standard reason
// phrases and which requests may be sent at all. Internal to platform/.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::platform::http {

// The standard reason phrase of a status code; empty for an unknown code.
std::string_view standardReason(int status);
// A reason phrase goes into error texts that the user reads; one that is not
// plain printable text counts as missing.
bool plainReason(std::string_view reason);
bool validMethod(const std::string& method);
// A header that could end its own line would let a value (a token from the
// server, say) write headers of its own.
bool validHeader(const std::string& name, const std::string& value);

// Redirects followed at most in one exchange.
inline constexpr int kMaxRedirects = 20;
// A status that sends the client on to its Location.
bool isRedirect(int status);
// "scheme://host:port", lower-cased, the default port written out; empty for
// an address without a scheme and a host.
std::string originOf(std::string_view url);
// The address that a Location value names, read against the address it came
// from; empty when it cannot be formed.
std::string resolveLocation(std::string_view base, std::string_view location);
// The method of the request that follows a redirect: 303 asks for GET, as
// 301 and 302 do after a POST; 307 and 308 keep the method and the body.
std::string methodAfter(int status, const std::string& method);
// The credentials go with the first origin alone: once a redirect leaves it,
// they are dropped for the rest of the exchange, even back at the origin.
void dropCredentials(std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace sorvel::platform::http
