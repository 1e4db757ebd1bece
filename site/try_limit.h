// Limits on failed tries, kept in memory: wrong passwords on the sign-in
// page, wrong connection codes on pairing, reports without a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace sorvel::site {

// Seconds for the limits' windows, on the monotonic clock: a wall clock set
// back would stretch every lockout by the step. Tests that put a clock of
// their own in place move these seconds with it.
std::int64_t lockoutNow();

// The part of a client's address that the limits count by: an IPv4 address
// whole, an IPv6 one by its /64, since one subscriber gets a whole /64 and
// may use any address in it.
std::string clientKey(const std::string& address);

// At most kTries failed tries in any kWindowSeconds per key (a client's
// address, by clientKey), so a password or a code cannot be guessed in a loop.
class TryLimit {
public:
    static constexpr std::size_t kTries = 5;
    static constexpr std::int64_t kWindowSeconds = 60;
    // Keys beyond this push out the one whose latest try is the oldest, so
    // that rotating addresses cannot grow the table without end.
    static constexpr std::size_t kMaxKeys = 10'000;

    TryLimit() = default;
    // Another count and window, for limits that are not about guessing.
    TryLimit(std::size_t tries, std::int64_t windowSeconds) : tries_(tries), window_(windowSeconds) {}

    // Counts a try as failed before it is checked, so that tries racing in
    // parallel cannot pass the limit together; false when none is left.
    bool take(const std::string& address, std::int64_t now);
    // Takes back the latest try of an address, once it has succeeded.
    void refund(const std::string& address);
    std::size_t keys() const;

private:
    // Forgets tries older than the window, and addresses left with none.
    void prune(std::int64_t now);
    void makeRoom();

    std::size_t tries_ = kTries;
    std::int64_t window_ = kWindowSeconds;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<std::int64_t>> failures_;
    std::int64_t prunedAt_ = 0;
};

// The owner's password tries. A browser that has signed in before carries a
// device cookie: its tries count against that device alone, so others at the
// same address (an office, a proxy) cannot keep the owner out. Every other
// try counts against its address and against the account, which slows a
// guesser with many addresses to a few tries in some minutes.
class SignInLimits {
public:
    static constexpr std::size_t kAccountTries = 10;
    static constexpr std::int64_t kAccountWindowSeconds = 5 * 60;

    enum class Refusal { None, Address, Account };
    // `device` is the digest of a known device cookie, or empty.
    Refusal take(const std::string& address, const std::string& device, std::int64_t now);
    // Gives back the try of a right password.
    void refund(const std::string& address, const std::string& device);

private:
    TryLimit addresses_, devices_;
    TryLimit account_{kAccountTries, kAccountWindowSeconds};
};

}  // namespace sorvel::site
