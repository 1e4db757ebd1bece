// What both HTTP clients of the platform layer agree on: the standard reason
// phrases and which requests may be sent at all. Internal to platform/.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace sorvel::platform::http
