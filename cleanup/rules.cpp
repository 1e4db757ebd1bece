#include "cleanup/rules.h"

#include "core/patterns.h"
#include "cleanup/utf8.h"
#include "cleanup/wildcard.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr const char* kProgramDataFallback = "C:\\ProgramData";

std::string placeholderValue(std::string_view name) {
    const std::string var(name);
    std::string value = platform::getEnv(var);
    if (!value.empty()) return value;
    if (name == "USERPROFILE") return platform::homeDir();
    if (name == "LOCALAPPDATA") return platform::joinPath(platform::joinPath(platform::homeDir(), "AppData"), "Local");
    if (name == "APPDATA") return platform::joinPath(platform::joinPath(platform::homeDir(), "AppData"), "Roaming");
    if (name == "TEMP") return platform::tempDir();
    if (name == "ProgramData") return kProgramDataFallback;
    return {};
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The drive ("C:") or share ("\\server\share") at the front, already in "\" form.
std::size_t volumeLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    if (p.size() >= 3 && p[0] == kKeySeparator && p[1] == kKeySeparator && p[2] != kKeySeparator && p[2] != '.') {
        // \\server\share: the server, one separator, then the share name.
        std::size_t server = p.find(kKeySeparator, 2);
        if (server == std::string_view::npos || server + 1 >= p.size() || p[server + 1] == kKeySeparator) return 0;
        std::size_t share = p.find(kKeySeparator, server + 1);
        return share == std::string_view::npos ? p.size() : share;
    }
    return 0;
}

// Lexical cleaning with "\" as the only separator; the drive or share stays.
std::string cleanPath(std::string_view s) {
    const std::size_t vol = volumeLength(s);
    return std::string(s.substr(0, vol)) + platform::cleanLexically(s.substr(vol), kKeySeparator);
}

std::string joinElement(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out = dir;
    if (out.back() != platform::pathSeparator()) out += platform::pathSeparator();
    out.append(name);
    return out;
}

}  // namespace

std::string expandVars(std::string_view text) { return patterns::replacePlaceholders(text, placeholderValue); }

std::string normPath(std::string_view path) {
    std::string s(path);
    for (char& c : s)
        if (c == '/') c = kKeySeparator;
    s = cleanPath(s);
    while (!s.empty() && (s.back() == kKeySeparator || s.back() == '/')) s.pop_back();
    return utf8::foldCase(s);
}

bool keyInside(std::string_view key, std::string_view folderKey) {
    return key.size() > folderKey.size() && key[folderKey.size()] == kKeySeparator &&
           key.substr(0, folderKey.size()) == folderKey;
}

std::string neverEntryPath(const std::string& entry) { return expandVars(entry.substr(0, entry.find('\0'))); }

NeverList neverList(const Rules& rules) {
    NeverList out;
    out.reserve(rules.neverTouch.size());
    for (const auto& entry : rules.neverTouch) out.push_back(normPath(neverEntryPath(entry)));
    return out;
}

bool underNever(std::string_view path, const NeverList& never) {
    auto under = [&](std::string_view p) {
        const std::string key = normPath(p);
        for (const auto& entry : never)
            if (key == entry || keyInside(key, entry)) return true;
        return false;
    };
    if (under(path)) return true;
    // Where "\" is an ordinary character, a real name such as "..\..\x" makes
    // the whole path's key climb out of a protected folder that the path lies
    // in; each real folder on the way is tested as well.
    const char sep = platform::pathSeparator();
    if (sep == kKeySeparator || path.find(kKeySeparator) == std::string_view::npos) return false;
    for (std::size_t at = path.find(sep, 1); at != std::string_view::npos; at = path.find(sep, at + 1))
        if (under(path.substr(0, at))) return true;
    return false;
}

bool unsafeBase(std::string_view root, const NeverList& never) {
    const std::string key = normPath(root);
    for (const auto& entry : never)
        if (key == entry || keyInside(entry, key)) return true;
    return false;
}

std::vector<std::string> expandRule(const std::string& rulePath) {
    std::string path = expandVars(rulePath);
    const char sep = platform::pathSeparator();
    // Windows takes "/" for "\" in a path, and so does a rule written for it;
    // where "\" is no separator it stays an ordinary character.
    if (sep == kKeySeparator)
        for (char& c : path)
            if (c == '/') c = sep;
    if (!platform::isAbsolutePath(path)) return {};
    if (!hasWildcard(path)) {
        if (platform::pathInfo(path, true)) return {path};
        return {};
    }

    // Element by element: plain elements before the first wildcard are taken
    // as written; every later element is matched against folder listings.
    std::vector<std::string_view> elements;
    const bool rooted = !path.empty() && path[0] == sep;
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = path.find(sep, i);
        if (j == std::string::npos) j = path.size();
        if (j > i) elements.push_back(std::string_view(path).substr(i, j - i));
        i = j + 1;
    }
    std::vector<std::optional<Wildcard>> compiled;
    for (auto el : elements) {
        compiled.push_back(Wildcard::compile(el));
        if (!compiled.back()) return {};  // a malformed pattern gives nothing
    }

    // A share's path keeps both of its leading separators.
    const bool share = rooted && path.size() > 1 && path[1] == sep;
    std::vector<std::string> current{rooted ? std::string(share ? 2 : 1, sep) : std::string()};
    bool listing = false;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        listing = listing || hasWildcard(elements[e]);
        std::vector<std::string> next;
        for (const auto& dir : current) {
            if (!listing) {
                // A drive alone ("C:") is its current folder: the root needs its separator.
                if (dir.empty() && elements[e].ends_with(':')) next.push_back(std::string(elements[e]) + sep);
                else next.push_back(joinElement(dir, elements[e]));
                continue;
            }
            auto folder = platform::Folder::open(dir.empty() ? "." : dir, true);
            if (!folder) continue;
            auto names = folder->list();
            if (!names) continue;
            for (const auto& name : *names)
                if (compiled[e]->matches(name)) next.push_back(joinElement(dir, name));
        }
        current = std::move(next);
        if (current.empty()) break;
    }

    std::vector<std::string> roots;
    for (auto& p : current) {
        auto info = platform::pathInfo(p, true);
        if (info && info->kind == platform::EntryKind::Folder) roots.push_back(std::move(p));
    }
    return roots;
}

}  // namespace sorvel
