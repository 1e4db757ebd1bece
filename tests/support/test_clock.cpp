/*
 * Keeps one time and a list of waits behind a lock and gives them to the process through setClock.
 * Code that sleeps on this clock returns at once and moves the time instead, so a wait of 500 ms
 * adds 500 ms to now() and one entry to waits().
 */
#include "tests/support/test_clock.h"

#include <mutex>

#include "core/clock.h"

namespace sorvel::test {

struct TestClock::State final : Clock {
    mutable std::mutex lock;
    std::chrono::system_clock::time_point at;
    std::vector<std::chrono::milliseconds> waits;

    std::chrono::system_clock::time_point now() override {
        std::lock_guard g(lock);
        return at;
    }
    void sleep(std::chrono::milliseconds d) override {
        std::lock_guard g(lock);
        waits.push_back(d);
        at += d;
    }
};

TestClock::TestClock(std::chrono::system_clock::time_point start) : state_(new State) {
    state_->at = start;
    setClock(state_);
}

// Uninstalls the clock but leaves the state allocated for late callers.
TestClock::~TestClock() { setClock(nullptr); }

std::chrono::system_clock::time_point TestClock::now() const { return state_->now(); }

void TestClock::advance(std::chrono::milliseconds d) {
    std::lock_guard g(state_->lock);
    state_->at += d;
}

void TestClock::setUnix(std::int64_t seconds) {
    std::lock_guard g(state_->lock);
    state_->at = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::vector<std::chrono::milliseconds> TestClock::waits() const {
    std::lock_guard g(state_->lock);
    return state_->waits;
}

}  // namespace sorvel::test
