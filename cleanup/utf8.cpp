/*
 * Folds text to lower case one character at a time: foldCase handles ASCII inline, sends other
 * characters through decode, the run table behind lower, and append, and copies undecodable bytes
 * unchanged.
 */
#include "cleanup/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace sorvel::utf8 {
namespace {

struct LowerRun {
    char32_t first, last;
    // Must not be zero, as lower takes a remainder by it; with first 0x100 and stride 2, 0x102 is
    // mapped but 0x101 is not.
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
        // U+00E9 becomes 0xC3 0xA9: top bits 3, then low six bits 0x29.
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

char32_t lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Finds the first run starting past c, so only the one before it can hold c; this needs runs
    // sorted by first and not overlapping.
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
        // Such a value marks a raw byte, not a character to encode.
        if (r.value >= kInvalidBase) out += s[0];
        else append(out, lower(r.value));
        s.remove_prefix(r.length);
    }
    return out;
}

}  // namespace sorvel::utf8
