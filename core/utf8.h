// UTF-8 decoding, one character at a time, that takes only the well-formed
// sequences (no over-long forms, surrogates or values past U+10FFFF), so that
// what it passes is valid UTF-8 to every reader downstream.
#pragma once

#include <cstddef>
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

}  // namespace sorvel::utf8
