#include "site/try_limit.h"

#include <chrono>
#include <iterator>

#include <boost/asio/ip/address.hpp>

#include "core/clock.h"

namespace sorvel::site {
namespace {

// The clock in place before main runs is the real one; a test's comes later.
Clock* const kRealClock = &clock();

constexpr const char* kAccount = "owner";

}  // namespace

std::int64_t lockoutNow() {
    if (&clock() != kRealClock) return unixNow();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string clientKey(const std::string& address) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6()) return address;
    auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool TryLimit::take(const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    prune(now);
    auto it = failures_.find(address);
    if (it == failures_.end()) {
        makeRoom();
        it = failures_.emplace(address, std::deque<std::int64_t>{}).first;
    }
    auto& times = it->second;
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

std::size_t TryLimit::keys() const {
    std::lock_guard lock(mutex_);
    return failures_.size();
}

void TryLimit::prune(std::int64_t now) {
    // Once a second at most: a full table is long to walk.
    if (now == prunedAt_ && failures_.size() < kMaxKeys) return;
    prunedAt_ = now;
    for (auto it = failures_.begin(); it != failures_.end();) {
        auto& times = it->second;
        while (!times.empty() && times.front() <= now - window_) times.pop_front();
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
}

void TryLimit::makeRoom() {
    if (failures_.size() < kMaxKeys) return;
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end(); ++it)
        if (it->second.back() < oldest->second.back()) oldest = it;
    failures_.erase(oldest);
}

SignInLimits::Refusal SignInLimits::take(const std::string& address, const std::string& device, std::int64_t now) {
    if (!device.empty()) return devices_.take(device, now) ? Refusal::None : Refusal::Address;
    const std::string key = clientKey(address);
    if (!addresses_.take(key, now)) return Refusal::Address;
    if (!account_.take(kAccount, now)) {
        addresses_.refund(key);
        return Refusal::Account;
    }
    return Refusal::None;
}

void SignInLimits::refund(const std::string& address, const std::string& device) {
    if (!device.empty()) return devices_.refund(device);
    addresses_.refund(clientKey(address));
    account_.refund(kAccount);
}

}  // namespace sorvel::site
