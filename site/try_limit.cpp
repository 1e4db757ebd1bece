/*
 * Turns client addresses into keys and decides which limits a sign-in try counts against, while
 * the counting itself is left to the store. A try is taken before the password is checked and
 * refunded once it proves right, with the same address and device both times, so that the refund
 * reaches the limits that were charged. A device's try touches one limit; any other is charged to
 * its address first and then to the account, in separate store calls.
 */
#include "site/try_limit.h"

#include <utility>

#include <boost/asio/ip/address.hpp>

namespace sorvel::site {
namespace {

constexpr const char* kAccount = "owner";

}  // namespace

std::string clientKey(const std::string& address) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6()) return address;
    auto v6 = parsed.to_v6();
    // Unmapped first, because the IPv4 part sits in the last four bytes: the zeroing below would
    // give every mapped client one shared key. Text that does not parse is its own key.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

TryLimit::TryLimit(Store& store, std::string kind, std::size_t tries, std::int64_t windowSeconds,
                   std::size_t maxKeys, std::int64_t lockSeconds)
    : store_(store),
      rule_{std::move(kind), static_cast<int>(tries), windowSeconds, static_cast<int>(maxKeys), lockSeconds} {}

Result<bool> TryLimit::take(const std::string& key, std::int64_t now) { return store_.takeTry(rule_, key, now); }
MaybeError TryLimit::refund(const std::string& key) { return store_.refundTry(rule_.kind, key); }
Result<std::int64_t> TryLimit::keys() { return store_.tryKeys(rule_.kind); }
Result<std::int64_t> TryLimit::freeAt(const std::string& key, std::int64_t now) {
    return store_.tryFreeAt(rule_, key, now);
}
MaybeError TryLimit::clear() { return store_.clearTries(rule_.kind); }

SignInLimits::SignInLimits(Store& store)
    : addresses_(store, "sign-in address", TryLimit::kTries, TryLimit::kWindowSeconds, TryLimit::kMaxKeys,
                 kAddressLockSeconds),
      devices_(store, "sign-in device"),
      account_(store, "sign-in account", kAccountTries, kAccountWindowSeconds, TryLimit::kMaxKeys,
               kAccountLockSeconds) {}

Result<SignInLimits::Refusal> SignInLimits::take(const std::string& address, const std::string& device,
                                                 std::int64_t now) {
    if (!device.empty()) {
        auto taken = devices_.take(device, now);
        if (!taken) return taken.error();
        // A full device is reported as Address too; freeAt still finds the right limit, as it
        // looks at `device` before the address.
        return *taken ? Refusal::None : Refusal::Address;
    }
    const std::string key = clientKey(address);
    auto byAddress = addresses_.take(key, now);
    if (!byAddress) return byAddress.error();
    if (!*byAddress) return Refusal::Address;
    auto byAccount = account_.take(kAccount, now);
    // The address gets its try back whether the account refused or the store failed; otherwise a
    // locked account would also use up the tries of each address that asks.
    if (!byAccount || !*byAccount) {
        if (auto e = addresses_.refund(key)) return *e;
        if (!byAccount) return byAccount.error();
        return Refusal::Account;
    }
    return Refusal::None;
}

MaybeError SignInLimits::refund(const std::string& address, const std::string& device) {
    if (!device.empty()) return devices_.refund(device);
    if (auto e = addresses_.refund(clientKey(address))) return e;
    return account_.refund(kAccount);
}

Result<std::int64_t> SignInLimits::freeAt(const std::string& address, const std::string& device, Refusal refusal,
                                          std::int64_t now) {
    // Tested first because the refusal, not the address, tells which limit was full: the address's
    // own try was already given back.
    if (refusal == Refusal::Account) return account_.freeAt(kAccount, now);
    if (!device.empty()) return devices_.freeAt(device, now);
    return addresses_.freeAt(clientKey(address), now);
}

MaybeError SignInLimits::clear() {
    // Each limit is cleared by its own store call, so a failure leaves the earlier ones cleared
    // and the later ones as they were.
    for (TryLimit* limit : {&addresses_, &devices_, &account_})
        if (auto e = limit->clear()) return e;
    return {};
}

}  // namespace sorvel::site
