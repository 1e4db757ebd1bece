// The program's regular expressions, compiled once when the process starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sorvel::patterns {

// Access tokens ("<prefix>" and letters or digits) as "<prefix>***".
std::string maskTokens(std::string_view text);
// Drive paths and paths below the common Unix folders as "<path>".
std::string maskPaths(std::string_view text);
// Replaces each %NAME% of the five known placeholders by value(NAME), in one
// left-to-right pass; replaced text is not scanned again.
std::string replacePlaceholders(std::string_view text,
                                const std::function<std::string(std::string_view name)>& value);
// Exactly eight upper-case letters or digits.
bool isConnectionCode(std::string_view code);

}  // namespace sorvel::patterns
