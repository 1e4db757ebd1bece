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

std::string accessToken() {
    std::lock_guard g(values().lock);
    return values().token;
}

void setAccessToken(std::string token) {
    std::lock_guard g(values().lock);
    values().token = std::move(token);
}

}  // namespace sorvel
