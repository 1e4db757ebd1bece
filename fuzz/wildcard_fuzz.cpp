// The path and name matcher. The input is a pattern and a name separated by
// the first NUL: "*.log\0app.log".
#include <cstddef>
#include <cstdint>
#include <utility>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "cleanup/wildcard.h"
#include "fuzz/check.h"
#include "platform/platform.h"

using namespace sorvel;

namespace {

std::vector<char32_t> runes(std::string_view s) {
    std::vector<char32_t> out;
    while (!s.empty()) {
        const utf8::Rune r = utf8::decode(s);
        out.push_back(r.value);
        s.remove_prefix(r.length);
    }
    return out;
}

// One step of a pattern as the matcher's description reads.
struct Step {
    enum { Run, One, Set, Char } kind;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool takes(char32_t x, char32_t sep) const {
        if (kind == One) return x != sep;
        if (kind == Char) return x == c;
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (lo <= x && x <= hi);
        return in != negated;
    }
};

// The steps of a pattern the matcher accepted: "*", "?", "[...]" with an
// optional leading "^" and items "x" or "x-y", anything else itself.
std::vector<Step> steps(std::string_view pattern) {
    const std::vector<char32_t> p = runes(pattern);
    std::vector<Step> out;
    for (std::size_t i = 0; i < p.size();) {
        Step st{Step::Char, p[i]};
        if (p[i] == '*') st.kind = Step::Run;
        if (p[i] == '?') st.kind = Step::One;
        if (p[i++] == '[') {
            st.kind = Step::Set;
            if (i < p.size() && p[i] == '^') st.negated = true, ++i;
            while (i < p.size() && p[i] != ']') {
                const bool range = i + 2 < p.size() && p[i + 1] == '-';
                st.ranges.emplace_back(p[i], range ? p[i + 2] : p[i]);
                i += range ? 3 : 1;
            }
            FUZZ_CHECK(i < p.size() && !st.ranges.empty());  // accepted, so closed and not empty
            ++i;
        }
        out.push_back(std::move(st));
    }
    return out;
}

// A plain table-filling matcher: "*" takes any run of characters but the
// separator, every other step exactly one character.
bool expected(std::string_view pattern, std::string_view name) {
    const std::vector<char32_t> s = runes(name);
    const char32_t sep = static_cast<char32_t>(platform::pathSeparator());
    // can[j]: the steps so far match the first j characters of the name.
    std::vector<bool> can(s.size() + 1, false), next(s.size() + 1);
    can[0] = true;
    for (const Step& st : steps(pattern)) {
        for (std::size_t j = 0; j <= s.size(); ++j) {
            if (st.kind == Step::Run) next[j] = can[j] || (j > 0 && next[j - 1] && s[j - 1] != sep);
            else next[j] = j > 0 && can[j - 1] && st.takes(s[j - 1], sep);
        }
        can.swap(next);
    }
    return can[s.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string_view pattern = in.substr(0, nul);
    const std::string_view name = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

    const auto w = Wildcard::compile(pattern);
    if (!w) {
        // Only a set can be malformed, or the length.
        FUZZ_CHECK(pattern.find('[') != std::string_view::npos || pattern.size() > kMaxPatternBytes);
        return 0;
    }
    const bool got = w->matches(name);
    if (!hasWildcard(pattern)) FUZZ_CHECK(got == (pattern == name));
    FUZZ_CHECK(got == expected(pattern, name));
    return 0;
}
