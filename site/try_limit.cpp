#include "site/try_limit.h"

#include <iterator>

namespace sorvel::site {

bool TryLimit::take(const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    prune(now);
    auto& times = failures_[address];
    if (times.size() >= kTries) return false;
    times.push_back(now);
    return true;
}

void TryLimit::refund(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(address);
    if (it == failures_.end() || it->second.empty()) return;
    it->second.pop_back();
    if (it->second.empty()) failures_.erase(it);
}

void TryLimit::prune(std::int64_t now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        auto& times = it->second;
        while (!times.empty() && times.front() <= now - kWindowSeconds) times.pop_front();
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
}

}  // namespace sorvel::site
