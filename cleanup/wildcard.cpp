#include "cleanup/wildcard.h"

#include "cleanup/utf8.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

std::vector<char32_t> runes(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    while (!s.empty()) {
        utf8::Rune r = utf8::decode(s);
        out.push_back(r.value);
        s.remove_prefix(r.length);
    }
    return out;
}

}  // namespace

bool hasWildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

std::optional<Wildcard> Wildcard::compile(std::string_view pattern) {
    Wildcard w;
    const std::vector<char32_t> p = runes(pattern);
    std::size_t i = 0;
    while (i < p.size()) {
        const char32_t c = p[i++];
        if (c == '*') {
            // Runs of "*" match what one does.
            if (w.tokens_.empty() || w.tokens_.back().kind != Kind::AnyRun) w.tokens_.push_back({Kind::AnyRun});
        } else if (c == '?') {
            w.tokens_.push_back({Kind::AnyOne});
        } else if (c == '[') {
            CharSet set;
            if (i < p.size() && p[i] == '^') set.negated = true, ++i;
            for (;;) {
                if (i >= p.size()) return std::nullopt;  // unclosed
                if (p[i] == ']') {
                    if (set.ranges.empty()) return std::nullopt;
                    ++i;
                    break;
                }
                const char32_t lo = p[i++];
                if (lo == '-') return std::nullopt;
                char32_t hi = lo;
                if (i < p.size() && p[i] == '-') {
                    ++i;
                    if (i >= p.size() || p[i] == ']' || p[i] == '-') return std::nullopt;
                    hi = p[i++];
                }
                set.ranges.emplace_back(lo, hi);
            }
            w.tokens_.push_back({Kind::Set, 0, w.sets_.size()});
            w.sets_.push_back(std::move(set));
        } else {
            w.tokens_.push_back({Kind::Literal, c});
        }
    }
    return w;
}

bool Wildcard::matchesOne(const Token& t, char32_t c) const {
    switch (t.kind) {
        case Kind::Literal: return c == t.literal;
        case Kind::AnyOne: return c != static_cast<char32_t>(platform::pathSeparator());
        case Kind::Set: {
            const CharSet& set = sets_[t.set];
            bool in = false;
            for (const auto& [lo, hi] : set.ranges)
                if (lo <= c && c <= hi) in = true;
            return in != set.negated;
        }
        case Kind::AnyRun: break;
    }
    return false;
}

bool Wildcard::matches(std::string_view name) const {
    const std::vector<char32_t> s = runes(name);
    const char32_t sep = static_cast<char32_t>(platform::pathSeparator());
    // Greedy with a return to the last "*": every other token takes exactly
    // one character, so the last "*" is the only choice worth revisiting.
    std::size_t p = 0, k = 0;
    std::size_t starTok = tokens_.size(), starAt = 0;
    while (k < s.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) {
            starTok = p++;
            starAt = k;
            continue;
        }
        if (p < tokens_.size() && matchesOne(tokens_[p], s[k])) {
            ++p;
            ++k;
            continue;
        }
        if (starTok < tokens_.size() && s[starAt] != sep) {
            k = ++starAt;
            p = starTok + 1;
            continue;
        }
        return false;
    }
    while (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) ++p;
    return p == tokens_.size();
}

}  // namespace sorvel
