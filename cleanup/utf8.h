// UTF-8 characters for path keys and name patterns: decoding (app/utf8.h)
// and folding case the same way on every system.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.h"

namespace sorvel::utf8 {

// The simple lower-case mapping of one character (a byte standing for itself
// stays as it is).
char32_t lower(char32_t c);

// Lower-case over the whole Unicode range; bytes that are not UTF-8 stay.
std::string foldCase(std::string_view s);

}  // namespace sorvel::utf8
