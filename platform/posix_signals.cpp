// Stop signals held off while work must not be cut in the middle, and the
// open-file limit that large deletions need.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace sorvel::platform {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Enough for any deletion batch; more buys nothing and costs kernel memory.
constexpr rlim_t kWantedOpenFiles = 1 << 16;

std::atomic<int> caught{0};  // the first stop signal recorded, 0 for none
std::mutex watchLock;
int watches = 0;
struct sigaction before[std::size(kStopSignals)];

void record(int signal) {
    int none = 0;
    caught.compare_exchange_strong(none, signal);
}

}  // namespace

StopSignals::StopSignals() {
    std::lock_guard lock(watchLock);
    if (watches++ > 0) return;
    struct sigaction quiet{};
    quiet.sa_handler = record;
    quiet.sa_flags = SA_RESTART;
    ::sigemptyset(&quiet.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &quiet, &before[i]);
}

StopSignals::~StopSignals() {
    std::lock_guard lock(watchLock);
    if (--watches > 0) return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &before[i], nullptr);
}

bool StopSignals::requested() { return caught.load() != 0; }

void endIfStopRequested() {
    const int signal = caught.load();
    if (signal == 0) return;
    std::lock_guard lock(watchLock);
    if (watches > 0) return;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

std::size_t raiseOpenFileLimit() {
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    const rlim_t wanted = lim.rlim_max == RLIM_INFINITY ? kWantedOpenFiles : std::min(lim.rlim_max, kWantedOpenFiles);
    if (lim.rlim_cur < wanted) {
        struct rlimit raised = lim;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(kWantedOpenFiles)
                                         : static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace sorvel::platform
