/*
 * Gives the program its time through an atomic pointer to one replaceable clock; startTime() does
 * not follow it and stays on the system clock.
 */
#include "app/clock.h"

#include <atomic>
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

// Null puts the real clock back. Only the pointer is kept, so the clock passed in must outlive its
// use.
void setClock(Clock* c) { current.store(c ? c : &realClock); }

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

}  // namespace sorvel
