#include "cleanup/wildcard.h"

#include <algorithm>
#include <iterator>

#include "cleanup/utf8.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Sorted, with overlapping and touching ranges joined and backward ones
// ("z-a", which hold nothing) dropped.
std::vector<Range> merged(std::vector<Range> ranges) {
    std::erase_if(ranges, [](const Range& r) { return r.first > r.second; });
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (!out.empty() && r.first <= out.back().second + 1) out.back().second = std::max(out.back().second, r.second);
        else out.push_back(r);
    }
    return out;
}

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
    if (pattern.size() > kMaxPatternBytes) return std::nullopt;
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
            std::vector<Range> written;
            if (i < p.size() && p[i] == '^') set.negated = true, ++i;
            for (;;) {
                if (i >= p.size()) return std::nullopt;  // unclosed
                if (p[i] == ']') {
                    if (written.empty()) return std::nullopt;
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
                written.emplace_back(lo, hi);
            }
            // Disjoint, so the table takes at most 128 steps to fill.
            for (const auto& [lo, hi] : merged(std::move(written))) {
                for (char32_t c = lo; c <= hi && c < 128; ++c) set.ascii.set(c);
                if (hi >= 128) set.above.emplace_back(std::max<char32_t>(lo, 128), hi);
            }
            w.tokens_.push_back({Kind::Set, 0, w.sets_.size()});
            w.sets_.push_back(std::move(set));
        } else {
            w.tokens_.push_back({Kind::Literal, c});
        }
    }
    return w;
}

bool Wildcard::CharSet::has(char32_t c) const {
    if (c < 128) return ascii.test(c);
    auto after = std::upper_bound(above.begin(), above.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
    return after != above.begin() && c <= std::prev(after)->second;
}

bool Wildcard::matchesOne(const Token& t, char32_t c) const {
    switch (t.kind) {
        case Kind::Literal: return c == t.literal;
        case Kind::AnyOne: return c != static_cast<char32_t>(platform::pathSeparator());
        case Kind::Set: {
            const CharSet& set = sets_[t.set];
            return set.has(c) != set.negated;
        }
        case Kind::AnyRun: break;
    }
    return false;
}

bool Wildcard::matches(std::string_view name) const {
    const std::vector<char32_t> s = runes(name);
    const char32_t sep = static_cast<char32_t>(platform::pathSeparator());
    // Every token position the text read so far can have reached. A return
    // to the last "*" alone is not enough: a "*" may not take the separator
    // where a set may, so an earlier "*" can be the one that must grow.
    const std::size_t n = tokens_.size();
    std::vector<char> at(n + 1, 0), next(n + 1, 0);
    auto closeOverStars = [&](std::vector<char>& v) {
        for (std::size_t p = 0; p < n; ++p)
            if (v[p] && tokens_[p].kind == Kind::AnyRun) v[p + 1] = 1;
    };
    at[0] = 1;
    closeOverStars(at);
    for (const char32_t c : s) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t p = 0; p < n; ++p) {
            if (!at[p]) continue;
            const Token& t = tokens_[p];
            if (t.kind == Kind::AnyRun) {
                if (c != sep) next[p] = any = 1;
            } else if (matchesOne(t, c)) {
                next[p + 1] = any = 1;
            }
        }
        if (!any) return false;
        closeOverStars(next);
        at.swap(next);
    }
    return at[n] != 0;
}

}  // namespace sorvel
