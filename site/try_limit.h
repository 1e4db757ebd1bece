// A limit on failed tries per client address, kept in memory: wrong
// passwords on the sign-in page, wrong connection codes on pairing.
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

// At most kTries failed tries in any kWindowSeconds per client address, so a
// password or a code cannot be guessed in a loop.
class TryLimit {
public:
    static constexpr std::size_t kTries = 5;
    static constexpr std::int64_t kWindowSeconds = 60;

    TryLimit() = default;
    // Another count and window, for limits that are not about guessing.
    TryLimit(std::size_t tries, std::int64_t windowSeconds) : tries_(tries), window_(windowSeconds) {}

    // Counts a try as failed before it is checked, so that tries racing in
    // parallel cannot pass the limit together; false when none is left.
    bool take(const std::string& address, std::int64_t now);
    // Takes back the latest try of an address, once it has succeeded.
    void refund(const std::string& address);

private:
    // Forgets tries older than the window, and addresses left with none.
    void prune(std::int64_t now);

    std::size_t tries_ = kTries;
    std::int64_t window_ = kWindowSeconds;
    std::mutex mutex_;
    std::map<std::string, std::deque<std::int64_t>> failures_;
};

}  // namespace sorvel::site
