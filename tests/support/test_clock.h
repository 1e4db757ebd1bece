// A clock for tests: time stands still until a test or a wait moves it, and
// every wait is recorded instead of slept.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace sorvel::test {

class TestClock {
public:
    // Installs itself for the whole process until destroyed.
    explicit TestClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    std::chrono::system_clock::time_point now() const;
    void advance(std::chrono::milliseconds d);
    void setUnix(std::int64_t seconds);
    std::vector<std::chrono::milliseconds> waits() const;

private:
    // Outlives the test on purpose: a background task that a test started
    // (a report, an update check) may still ask it the time.
    struct State;
    State* state_;
};

}  // namespace sorvel::test
