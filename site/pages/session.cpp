#include "site/pages/session.h"


#include <string_view>

#include "platform/platform.h"
#include "site/http/message.h"
#include "site/secrets.h"

namespace sorvel::site {
namespace {

constexpr std::string_view kCookieName = "sorvel_session";
constexpr std::string_view kDeviceCookie = "sorvel_device";
constexpr std::int64_t kDeviceSeconds = 365 * 24 * 3600;

// The value of one cookie in the Cookie header; empty when absent.
std::string cookieValue(const http::Request& req, std::string_view name) {
    const std::string all = req.get_header_value("Cookie");
    std::string_view header = all;
    while (!header.empty()) {
        std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

std::string cookie(std::string_view value, std::string_view extra, bool https, std::string_view name = kCookieName) {
    std::string c = std::string(name) + "=" + std::string(value) + "; HttpOnly; SameSite=Strict; Path=/";
    c += extra;
    if (https) c += "; Secure";
    return c;
}

}  // namespace

Result<std::optional<Owner>> ownerOf(Store& store, const http::Request& req, std::int64_t now) {
    std::string secret = cookieValue(req, kCookieName);
    if (secret.empty()) return std::optional<Owner>{};
    auto row = store.session(digestOf(secret), now);
    if (!row) return row.error();
    if (!*row) return std::optional<Owner>{};
    std::string form = formToken(secret);
    return std::optional<Owner>{Owner{std::move(secret), std::move(form)}};
}

Result<std::string> startSession(Store& store, std::int64_t now, bool https) {
    auto secret = newSecretKey();
    if (!secret) return secret.error();
    if (auto e = store.addSession(digestOf(*secret), now, now + kSessionSeconds)) return *e;
    return cookie(*secret, "", https);
}

Result<std::string> endSession(Store& store, const Owner& owner, bool https) {
    if (auto e = store.removeSession(digestOf(owner.secret))) return *e;
    return cookie("", "; Max-Age=0", https);
}

Result<std::string> knownDevice(Store& store, const http::Request& req) {
    const std::string secret = cookieValue(req, kDeviceCookie);
    if (secret.empty()) return std::string();
    const std::string digest = digestOf(secret);
    auto known = store.deviceKnown(digest);
    if (!known) return known.error();
    return *known ? digest : std::string();
}

Result<std::string> newDevice(Store& store, std::int64_t now, bool https) {
    auto secret = newSecretKey();
    if (!secret) return secret.error();
    if (auto e = store.addDevice(digestOf(*secret), now)) return *e;
    return cookie(*secret, "; Max-Age=" + std::to_string(kDeviceSeconds), https, kDeviceCookie);
}

bool formTokenMatches(const http::Request& req, const Owner& owner) {
    std::string sent = formValue(req, "form");
    return !sent.empty() && platform::constantTimeEquals(sent, owner.form);
}

std::string formValue(const http::Request& req, const std::string& name) { return req.get_param_value(name); }

std::vector<std::string> formValues(const http::Request& req, const std::string& name) {
    std::vector<std::string> values;
    for (auto [it, end] = req.params.equal_range(name); it != end; ++it) values.push_back(it->second);
    return values;
}

}  // namespace sorvel::site
