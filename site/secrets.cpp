#include "site/secrets.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "build_config.h"
#include "core/format.h"
#include "platform/platform.h"

namespace sorvel::site {
namespace {

// OWASP's figure for PBKDF2-HMAC-SHA-256 (about a third of a second here):
// a stolen database costs that much per guess.
constexpr int kPasswordIterations = 600'000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kHashScheme = "pbkdf2-sha256";

Result<std::string> randomHex(std::size_t bytes) {
    auto raw = platform::randomBytes(bytes);
    if (!raw) return raw.error();
    return hexOf(*raw);
}

std::vector<std::string_view> splitDollar(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t at; (at = s.find('$')) != std::string_view::npos; s.remove_prefix(at + 1))
        parts.push_back(s.substr(0, at));
    parts.push_back(s);
    return parts;
}

bool unhex(std::string_view text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc{} || end != text.data() + i + 2) return false;
        out.push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

std::string digestOf(std::string_view secret) {
    platform::Sha256 sha;
    sha.update(secret);
    return sha.hexDigest();
}

Result<std::string> newAccessToken() {
    auto key = randomHex(32);
    if (!key) return key.error();
    return std::string(build::kTokenPrefix) + *key;
}

Result<std::string> newCode() {
    static_assert(kCodeAlphabet.size() == 32, "a byte's low five bits pick a symbol without bias");
    auto raw = platform::randomBytes(kCodeLength);
    if (!raw) return raw.error();
    std::string code;
    for (unsigned char c : *raw) code.push_back(kCodeAlphabet[c & 31]);
    return code;
}

std::string cleanCode(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        if (c == '-' || c == ' ') continue;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string showCode(std::string_view code) {
    if (code.size() != kCodeLength) return std::string(code);
    return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

Result<std::string> newSecretKey() { return randomHex(32); }

Result<std::string> newJobId() { return randomHex(12); }

Result<std::string> hashPassword(std::string_view password) {
    auto salt = platform::randomBytes(kSaltBytes);
    if (!salt) return salt.error();
    auto hash = platform::pbkdf2Sha256(password, *salt, kPasswordIterations, kHashBytes);
    if (!hash) return hash.error();
    return std::string(kHashScheme) + "$" + std::to_string(kPasswordIterations) + "$" + hexOf(*salt) + "$" +
           hexOf(*hash);
}

bool passwordMatches(std::string_view password, std::string_view stored) {
    auto parts = splitDollar(stored);
    if (parts.size() != 4 || parts[0] != kHashScheme) return false;
    int iterations = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // A hash from a damaged database must not make a sign-in take forever.
    if (ec != std::errc{} || end != parts[1].data() + parts[1].size() || iterations < 1 ||
        iterations > 10 * kPasswordIterations)
        return false;
    std::string salt, want;
    if (!unhex(parts[2], salt) || !unhex(parts[3], want) || want.empty()) return false;
    auto got = platform::pbkdf2Sha256(password, salt, iterations, want.size());
    return got && platform::constantTimeEquals(*got, want);
}

std::string formToken(std::string_view sessionSecret) { return digestOf("form:" + std::string(sessionSecret)); }

}  // namespace sorvel::site
