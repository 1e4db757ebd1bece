#include "core/connection.h"

#include <mutex>

#include "core/version.h"

namespace sorvel {
namespace {

struct Values {
    std::mutex lock;
    std::string server{kDefaultServer};
    std::string token;
};

// Never destroyed: background tasks may still read it while the process ends.
Values& values() {
    static auto* v = new Values;
    return *v;
}

}  // namespace

std::string serverURL() {
    std::lock_guard g(values().lock);
    return values().server;
}

void setServerURL(std::string origin) {
    std::lock_guard g(values().lock);
    values().server = std::move(origin);
}

std::string serverHost() {
    const std::string whole = serverURL();
    std::string_view url = whole;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    // A login never reaches the window.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

std::string accessToken() {
    std::lock_guard g(values().lock);
    return values().token;
}

void setAccessToken(std::string token) {
    std::lock_guard g(values().lock);
    values().token = std::move(token);
}

}  // namespace sorvel
