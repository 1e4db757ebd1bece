// The one door to time: tests put a clock of their own in its place, so
// retry waits, age cut-offs and the window watcher run without real waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace sorvel {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The clock in use; the real one unless a test has set another.
Clock& clock();
// Replaces the clock for the whole process; nullptr restores the real one.
// The caller keeps the clock alive while it is in use.
void setClock(Clock* c);

// When the process started, by the wall clock (never a test's clock).
std::chrono::system_clock::time_point startTime();

// Whole Unix seconds of clock().now().
std::int64_t unixNow();

// a - b and a * b held at the limits of int64 instead of overflowing: times
// and intervals read from state.json or the server may be any number.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);
std::int64_t saturatingMul(std::int64_t a, std::int64_t b);

}  // namespace sorvel
