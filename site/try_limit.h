// Limits on failed tries: wrong passwords on the sign-in page, wrong
// connection codes on pairing, reports without a token. The tries are kept
// in the store, so that every site process on one database counts them
// together and a guesser gains nothing by reaching another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// The part of a client's address that the limits count by: an IPv4 address
// whole, an IPv6 one by its /64, since one subscriber gets a whole /64 and
// may use any address in it.
std::string clientKey(const std::string& address);

// At most kTries failed tries in any kWindowSeconds per key (a client's
// address, by clientKey), so a password or a code cannot be guessed in a
// loop. The windows run on the wall clock, which every process and machine
// shares; the store keeps a clock set back from stretching them by the step.
class TryLimit {
public:
    static constexpr std::size_t kTries = 5;
    static constexpr std::int64_t kWindowSeconds = 60;
    // Keys beyond this push out the one whose latest try is the oldest, so
    // that rotating addresses cannot grow the table without end.
    static constexpr std::size_t kMaxKeys = 10'000;

    // `kind` names the limit in the store: each counts apart.
    TryLimit(Store& store, std::string kind) : TryLimit(store, std::move(kind), kTries, kWindowSeconds) {}
    // Another count and window, for limits that are not about guessing;
    // with `lockSeconds`, a key that uses up its tries is locked that long
    // (see TryRule).
    TryLimit(Store& store, std::string kind, std::size_t tries, std::int64_t windowSeconds,
             std::size_t maxKeys = kMaxKeys, std::int64_t lockSeconds = 0);

    // Counts a try as failed before it is checked, so that tries racing in
    // parallel cannot pass the limit together; false when none is left.
    Result<bool> take(const std::string& key, std::int64_t now);
    // Takes back the latest try of a key, once it has succeeded.
    MaybeError refund(const std::string& key);
    Result<std::int64_t> keys();
    // When a refused key may try again (now when it may).
    Result<std::int64_t> freeAt(const std::string& key, std::int64_t now);
    MaybeError clear();

private:
    Store& store_;
    TryRule rule_;
};

// The owner's password tries. A browser that has signed in before carries a
// device cookie: its tries count against that device alone, so others at the
// same address (an office, a proxy) cannot keep the owner out. Every other
// try counts against its address and against the account, which slows a
// guesser with many addresses to a few tries in some minutes. Both of those
// lock for a set time once used up, and a wrong try while locked is not
// counted, so however many arrive the owner can sign in when it ends; the
// console's sign-in link gets in at once.
class SignInLimits {
public:
    // Per address: TryLimit's tries and window, then locked for the window.
    static constexpr std::int64_t kAddressLockSeconds = TryLimit::kWindowSeconds;
    static constexpr std::size_t kAccountTries = 10;
    static constexpr std::int64_t kAccountWindowSeconds = 5 * 60;
    static constexpr std::int64_t kAccountLockSeconds = 15 * 60;

    explicit SignInLimits(Store& store);

    enum class Refusal { None, Address, Account };
    // `device` is the digest of a known device cookie, or empty.
    Result<Refusal> take(const std::string& address, const std::string& device, std::int64_t now);
    // Gives back the try of a right password.
    MaybeError refund(const std::string& address, const std::string& device);
    // When a try that was refused so may be made again.
    Result<std::int64_t> freeAt(const std::string& address, const std::string& device, Refusal refusal,
                                std::int64_t now);
    // Forgets every try, of every browser and address.
    MaybeError clear();

private:
    TryLimit addresses_, devices_, account_;
};

}  // namespace sorvel::site
