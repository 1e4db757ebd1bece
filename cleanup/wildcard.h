// The one matcher of path and file-name patterns: rule paths with wildcards
// and the "include" patterns both go through it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel {

// "*" matches any run of characters and "?" any one character, neither ever
// the path separator; "[...]" matches one character of a set (ranges such as
// a-z, a leading "^" negates). "\" is an ordinary character, never an escape.
// Characters compare exactly, case included.
class Wildcard {
public:
    // Nothing for a malformed pattern: an unclosed "[", an empty set, a range
    // without an end.
    static std::optional<Wildcard> compile(std::string_view pattern);
    bool matches(std::string_view name) const;

private:
    enum class Kind { Literal, AnyOne, AnyRun, Set };
    struct Token {
        Kind kind;
        char32_t literal = 0;
        std::size_t set = 0;
    };
    struct CharSet {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    bool matchesOne(const Token& t, char32_t c) const;

    std::vector<Token> tokens_;
    std::vector<CharSet> sets_;
};

// Whether the text holds any of "*", "?" and "[".
bool hasWildcard(std::string_view text);

}  // namespace sorvel
