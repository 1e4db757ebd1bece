#include "core/patterns.h"

#include <re2/re2.h>

#include "core/version.h"

namespace sorvel::patterns {
namespace {

std::string tokenRegex() {
    // The prefix is three lower-case letters and "_" (checked when building),
    // so it needs no quoting.
    return std::string(kTokenPrefix) + "[A-Za-z0-9]+";
}

// File names may hold any bytes, valid UTF-8 or not: the path patterns read
// the text byte by byte, so a stray byte cannot end a path early and leave
// the rest of it unmasked.
RE2::Options byBytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

// Namespace-scope so they compile at start-up, once, before main runs.
const RE2 tokenPattern(tokenRegex());
const RE2 winPathPattern(R"re((?i)[a-z]:\\[^\s"',;]*)re", byBytes());
const RE2 unixPathPattern(R"re(/(home|Users|root|tmp|var|opt|mnt|data|etc)/[^\s"',;]*)re", byBytes());
const RE2 envVarPattern("%(USERPROFILE|LOCALAPPDATA|APPDATA|TEMP|ProgramData)%");
const RE2 codePattern("^[A-Z0-9]{8}$");

std::string replaceAll(std::string_view text, const RE2& re, std::string_view with) {
    std::string out(text);
    RE2::GlobalReplace(&out, re, re2::StringPiece(with.data(), with.size()));
    return out;
}

}  // namespace

std::string maskTokens(std::string_view text) {
    return replaceAll(text, tokenPattern, std::string(kTokenPrefix) + "***");
}

std::string maskPaths(std::string_view text) {
    return replaceAll(replaceAll(text, winPathPattern, "<path>"), unixPathPattern, "<path>");
}

std::string replacePlaceholders(std::string_view text,
                                const std::function<std::string(std::string_view)>& value) {
    std::string out;
    re2::StringPiece rest(text.data(), text.size());
    re2::StringPiece groups[2];
    while (!rest.empty() && envVarPattern.Match(rest, 0, rest.size(), RE2::UNANCHORED, groups, 2)) {
        const re2::StringPiece& match = groups[0];
        const re2::StringPiece& name = groups[1];
        out.append(rest.data(), static_cast<std::size_t>(match.data() - rest.data()));
        out += value(std::string_view(name.data(), name.size()));
        rest.remove_prefix(static_cast<std::size_t>(match.data() - rest.data()) + match.size());
    }
    out.append(rest.data(), rest.size());
    return out;
}

bool isConnectionCode(std::string_view code) {
    return RE2::FullMatch(re2::StringPiece(code.data(), code.size()), codePattern);
}

}  // namespace sorvel::patterns
