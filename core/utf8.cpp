#include "core/utf8.h"

namespace sorvel::utf8 {

Rune decode(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    const Rune invalid{kInvalidBase + c0, 1};
    std::size_t len;
    char32_t cp, min;
    if (c0 >= 0xC2 && c0 <= 0xDF) len = 2, cp = c0 & 0x1F, min = 0x80;
    else if (c0 >= 0xE0 && c0 <= 0xEF) len = 3, cp = c0 & 0x0F, min = 0x800;
    else if (c0 >= 0xF0 && c0 <= 0xF4) len = 4, cp = c0 & 0x07, min = 0x10000;
    else return invalid;
    if (s.size() < len) return invalid;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return invalid;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Over-long forms, surrogates and values past the last code point are not
    // characters; their bytes stand for themselves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return {cp, len};
}

}  // namespace sorvel::utf8
