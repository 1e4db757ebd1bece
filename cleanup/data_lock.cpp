#include "cleanup/data_lock.h"

#include "core/clock.h"
#include "core/files.h"

namespace sorvel {
namespace {

// Short enough that the next comer starts soon after the first ends.
constexpr std::chrono::milliseconds kRetryStep{20};

}  // namespace

Result<platform::FileLock> lockDataFile(std::string_view name, bool* busy) {
    if (auto err = platform::makeDirs(dataDir(), kDirMode)) return *err;
    const auto until = clock().now() + kLockWait;
    auto waitMore = [&] {
        if (clock().now() >= until) return false;
        clock().sleep(kRetryStep);
        return true;
    };
    return platform::FileLock::acquire(dataFile(name), kFileMode, waitMore, busy);
}

}  // namespace sorvel
