// Locks on files of the data directory, which every process of the user's
// agent shares: jobs, and updates of the backup-folder list, take turns
// through them.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/platform.h"

namespace sorvel {

// How long a second comer waits for the first before it gives up.
inline constexpr std::chrono::seconds kLockWait{60};

// Takes the lock file `name` of the data directory (made when missing),
// waiting at most kLockWait by the clock. On an error, `busy` tells that
// another held it all that time.
Result<platform::FileLock> lockDataFile(std::string_view name, bool* busy = nullptr);

}  // namespace sorvel
