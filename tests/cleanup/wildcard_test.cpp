#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/wildcard.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

// Every character from first to last, one by one: a set written the long way.
std::string eachOf(char32_t first, char32_t last) {
    std::string out;
    for (char32_t c = first; c <= last; ++c) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string times(std::size_t n, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(Wildcard, MatchesTable) {
    const std::string sep(1, platform::pathSeparator());
    struct Case {
        const char* name;
        std::string pattern, text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"exact", "abc", "abc", true},
        {"case counts", "abc", "aBc", false},
        {"no more", "abc", "abcd", false},
        {"no less", "abc", "ab", false},
        {"star, any run", "a*c", "abbbc", true},
        {"star, none", "a*c", "ac", true},
        {"stars in a row", "a**c", "abc", true},
        {"star never takes the separator", "a*c", "a" + sep + "c", false},
        {"star at the end never takes the separator", "a*", "ab" + sep, false},
        {"question mark, one", "a?c", "abc", true},
        {"question mark, not none", "a?c", "ac", false},
        {"question mark is one character, not one byte", "a?c", "a\xC3\xA9" "c", true},
        {"question mark never takes the separator", "a?c", "a" + sep + "c", false},
        {"range, inside", "[a-c]", "b", true},
        {"range, its ends", "[a-c][a-c]", "ac", true},
        {"range, outside", "[a-c]", "d", false},
        {"single characters", "[xyz]", "y", true},
        {"single characters, repeated", "[aaa]", "b", false},
        {"overlapping ranges", "[a-fc-k]", "k", true},
        {"overlapping ranges, past both", "[a-fc-k]", "l", false},
        {"one range inside another", "[a-zm-n]", "q", true},
        {"ranges written backwards in order", "[k-ma-l]", "m", true},
        {"ranges written backwards in order, past both", "[k-ma-l]", "n", false},
        {"adjacent ranges", "[a-cd-f]", "d", true},
        {"adjacent ranges, past both", "[a-cd-f]", "g", false},
        {"a gap between ranges", "[a-ce-f]", "d", false},
        {"a backward range holds nothing", "[z-a]", "m", false},
        {"a backward range beside a real one", "[z-ax]", "x", true},
        {"negated, outside", "[^a-c]", "d", true},
        {"negated, inside", "[^a-c]", "b", false},
        {"negated backward range holds everything", "[^z-a]", "m", true},
        {"caret after the start is a member", "[a^]", "^", true},
        {"a set takes one character", "[a-c]", "ab", false},
        {"a set may take the separator that a star may not", "*[^x]*", "a" + sep, true},
        {"an earlier star grows when a later one meets the separator", "*[^x]*b", "a" + sep + "b", true},
        {"stars on both sides of a separator taken by a set", "*[^x]*", "ab" + sep + "cd", true},
        {"one separator for the set, two in the name", "*[^x]*", "a" + sep + sep + "b", false},
        {"a set takes the separator between two runs", "a*[^x]c*", "ab" + sep + "cd", true},
        {"non-ASCII range, inside", "[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        {"non-ASCII range, outside", "[\xC3\xA0-\xC3\xBF]", "a", false},
        {"range across the end of ASCII, DEL", "[a-\xC3\xA9]", "\x7F", true},
        {"range across the end of ASCII, U+0080", "[a-\xC3\xA9]", "\xC2\x80", true},
        {"range across the end of ASCII, its top", "[a-\xC3\xA9]", "\xC3\xA9", true},
        {"range across the end of ASCII, past its top", "[a-\xC3\xA9]", "\xC3\xAA", false},
        {"range across the end of ASCII, below it", "[a-\xC3\xA9]", "`", false},
        {"four-byte range", "[\xF0\x9F\x98\x80-\xF0\x9F\x98\x82]", "\xF0\x9F\x98\x81", true},
        {"four-byte range, past it", "[\xF0\x9F\x98\x80-\xF0\x9F\x98\x82]", "\xF0\x9F\x98\x83", false},
        {"the last code point", "[\xF4\x8F\xBF\xBF]", "\xF4\x8F\xBF\xBF", true},
        {"negated non-ASCII, that one", "[^\xF0\x9F\x98\x80]", "\xF0\x9F\x98\x80", false},
        {"negated non-ASCII, another", "[^\xF0\x9F\x98\x80]", "a", true},
        {"non-ASCII ranges out of order", "[\xCE\xB1-\xCF\x89\xC3\xA0-\xC3\xBF]", "\xCE\xBB", true},
        {"a byte that is not UTF-8 is itself", "[\xFF]", "\xFF", true},
        {"a byte that is not UTF-8 is not U+00FF", "[\xFF]", "\xC3\xBF", false},
        {"many adjacent characters joined, inside", "[" + eachOf(0x100, 0x4FF) + "]", "\xCC\x80", true},
        {"many adjacent characters joined, last", "[" + eachOf(0x100, 0x4FF) + "]", "\xD3\xBF", true},
        {"many adjacent characters joined, after", "[" + eachOf(0x100, 0x4FF) + "]", "\xD4\x80", false},
        {"many adjacent characters joined, before", "[" + eachOf(0x100, 0x4FF) + "]", "\xC3\xBF", false},
        {"sets and wildcards together", "*.[lt][om][gp]", "setup.log", true},
        {"sets and wildcards together, no", "*.[lt][om][gp]", "setup.lox", false},
        {"at the length limit", std::string(kMaxPatternBytes, 'a'), std::string(kMaxPatternBytes, 'a'), true},
        {"at the length limit, in two-byte characters", times(kMaxPatternBytes / 2, "\xC3\xA9"),
         times(kMaxPatternBytes / 2, "\xC3\xA9"), true},
    };
    for (const auto& c : cases) {
        const auto w = Wildcard::compile(c.pattern);
        ASSERT_TRUE(w) << c.name;
        EXPECT_EQ(w->matches(c.text), c.matches) << c.name;
    }
}

TEST(Wildcard, MalformedOrOverlongPatternsCompileToNothing) {
    struct Case {
        const char* name;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"unclosed set", "a[bc"},
        {"empty set", "a[]"},
        {"empty negated set", "[^]"},
        {"range without an end", "[a-]"},
        {"range without a start", "[-a]"},
        {"range running on", "[a-b-c]"},
        {"range ending in a dash", "[a--]"},
        {"one byte past the length limit", std::string(kMaxPatternBytes + 1, 'a')},
        {"one byte past the length limit, mostly star", std::string(kMaxPatternBytes + 1, '*')},
        {"one byte past the length limit, in a set", "[" + std::string(kMaxPatternBytes - 1, 'a') + "]"},
        {"one byte past the length limit, in two-byte characters", times(kMaxPatternBytes / 2, "\xC3\xA9") + "a"},
    };
    for (const auto& c : cases) EXPECT_FALSE(Wildcard::compile(c.pattern)) << c.name;
}

}  // namespace
}  // namespace sorvel
