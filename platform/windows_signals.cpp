// Stop requests held off while work must not be cut in the middle. A
// windowed program has no console of its own; one it was started from can
// still be closed or sent Ctrl-C.
#include "platform/windows_internal.h"

#include <atomic>
#include <mutex>

namespace sorvel::platform {
namespace {

std::atomic<bool> caught{false};
std::mutex watchLock;
int watches = 0;

BOOL WINAPI record(DWORD) {
    caught = true;
    return TRUE;
}

}  // namespace

StopSignals::StopSignals() {
    std::lock_guard lock(watchLock);
    if (watches++ == 0) SetConsoleCtrlHandler(record, TRUE);
}

StopSignals::~StopSignals() {
    std::lock_guard lock(watchLock);
    if (--watches == 0) SetConsoleCtrlHandler(record, FALSE);
}

bool StopSignals::requested() { return caught.load(); }

void endIfStopRequested() {
    if (!caught.load()) return;
    std::lock_guard lock(watchLock);
    if (watches == 0) exitNow(1);
}

// Handles are not limited the way descriptors are.
std::size_t raiseOpenFileLimit() { return 1 << 16; }

}  // namespace sorvel::platform
