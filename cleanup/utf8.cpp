#include "cleanup/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace sorvel::utf8 {
namespace {

struct LowerRun {
    char32_t first, last;
    std::uint32_t stride;
    std::int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "cleanup/lower_table.inc"
};

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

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

char32_t lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                               [](char32_t v, const LowerRun& r) { return v < r.first; });
    if (it == std::begin(kLowerRuns)) return c;
    const LowerRun& r = *std::prev(it);
    if (c > r.last || (c - r.first) % r.stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

std::string foldCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const unsigned char c0 = static_cast<unsigned char>(s[0]);
        if (c0 < 0x80) {
            out += static_cast<char>((c0 >= 'A' && c0 <= 'Z') ? c0 + 32 : c0);
            s.remove_prefix(1);
            continue;
        }
        Rune r = decode(s);
        if (r.value >= kInvalidBase) out += s[0];
        else append(out, lower(r.value));
        s.remove_prefix(r.length);
    }
    return out;
}

}  // namespace sorvel::utf8
