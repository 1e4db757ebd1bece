// The one matcher of path and file-name patterns: rule paths with wildcards
// and the "include" patterns both go through it.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel {

// Patterns come from the server, and a match costs up to a pattern's length
// for every character of a name; a longer pattern is refused.
inline constexpr std::size_t kMaxPatternBytes = 4096;

// "*" matches any run of characters and "?" any one character, neither ever
// the path separator; "[...]" matches one character of a set (ranges such as
// a-z, a leading "^" negates). "\" is an ordinary character, never an escape.
// Characters compare exactly, case included.
class Wildcard {
public:
    // Nothing for a malformed pattern: an unclosed "[", an empty set, a range
    // without an end, more than kMaxPatternBytes bytes.
    static std::optional<Wildcard> compile(std::string_view pattern);
    bool matches(std::string_view name) const;

private:
    enum class Kind { Literal, AnyOne, AnyRun, Set };
    struct Token {
        Kind kind;
        char32_t literal = 0;
        std::size_t set = 0;
    };
    // Built once, so that a test costs the same however long the set was
    // written: a table for ASCII, and above it sorted ranges that neither
    // overlap nor touch, searched by halves.
    struct CharSet {
        bool negated = false;
        std::bitset<128> ascii;
        std::vector<std::pair<char32_t, char32_t>> above;
        bool has(char32_t c) const;
    };
    bool matchesOne(const Token& t, char32_t c) const;

    std::vector<Token> tokens_;
    std::vector<CharSet> sets_;
};

// Whether the text holds any of "*", "?" and "[".
bool hasWildcard(std::string_view text);

}  // namespace sorvel
