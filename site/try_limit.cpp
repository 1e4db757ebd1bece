#include "site/try_limit.h"

#include <chrono>
#include <iterator>

#include "core/clock.h"

namespace sorvel::site {
namespace {

// The clock in place before main runs is the real one; a test's comes later.
Clock* const kRealClock = &clock();

}  // namespace

std::int64_t lockoutNow() {
    if (&clock() != kRealClock) return unixNow();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TryLimit::take(const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    prune(now);
    auto& times = failures_[address];
    if (times.size() >= tries_) return false;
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
        while (!times.empty() && times.front() <= now - window_) times.pop_front();
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
}

}  // namespace sorvel::site
