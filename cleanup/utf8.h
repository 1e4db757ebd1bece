// UTF-8 characters for path keys and name patterns: decoding one character
// at a time and folding case the same way on every system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvel::utf8 {

// A byte that does not start a valid sequence stands for itself, as a value
// above every code point, so it equals only the same byte.
inline constexpr char32_t kInvalidBase = 0x110000;

struct Rune {
    char32_t value;
    std::size_t length;  // bytes taken from the text, at least 1
};

// The character at the front of a non-empty text.
Rune decode(std::string_view s);

// The simple lower-case mapping of one character (a byte standing for itself
// stays as it is).
char32_t lower(char32_t c);

// Lower-case over the whole Unicode range; bytes that are not UTF-8 stay.
std::string foldCase(std::string_view s);

}  // namespace sorvel::utf8
