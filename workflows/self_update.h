// Keeping the agent current: the update check, the update workflow and the
// version comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace sorvel {

inline constexpr std::int64_t kMaxDownloadBytes = 67108864;
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// One download streamed into a file and a SHA-256 digest in a single pass.
struct Download {
    int status = 0;
    std::int64_t bytes = 0;   // copied into the file
    std::string sha256;       // of those bytes, lower-case hexadecimal
    MaybeError fileError;     // the file could not be created
    MaybeError writeError;    // a write, the flush or the close failed: the file is not whole
};
// Only a 200 answer creates the file (replacing one of that name); at most
// kMaxDownloadBytes are copied. An error when no answer arrived.
Result<Download> downloadFile(const std::string& url, const std::string& path);

// True when version a is newer than b, comparing the first three numbers.
bool newer(std::string_view a, std::string_view b);

// Records a newer published release in the status; never reports a failure.
void checkUpdate();

// Downloads, verifies and installs the published release, then restarts
// from it. Returns only when it failed (the status then says why).
void updateFlow();

// At every start, before anything else: puts a program back at the
// installed path when an interrupted update left none there (the previous
// one, or the verified download), removes what a finished or broken update
// left beside it, and keeps the scheduled task's own copy up to date.
void tidyUpdateFiles();

}  // namespace sorvel
