#include "core/clock.h"

#include <atomic>
#include <limits>
#include <thread>

namespace sorvel {
namespace {

class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

RealClock realClock;
std::atomic<Clock*> current{&realClock};

// Taken while the program initialises, before main runs.
const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

}  // namespace

Clock& clock() { return *current.load(); }

std::chrono::system_clock::time_point startTime() { return started; }

void setClock(Clock* c) { current.store(c ? c : &realClock); }

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t d;
    if (!__builtin_sub_overflow(a, b, &d)) return d;
    return a < b ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
    std::int64_t p;
    if (!__builtin_mul_overflow(a, b, &p)) return p;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace sorvel
