// Keeping the agent current: the update check, the update workflow and the
// version comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel {

inline constexpr std::int64_t kMaxDownloadBytes = 67108864;
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// True when version a is newer than b, comparing the first three numbers.
bool newer(std::string_view a, std::string_view b);

// Records a newer published release in the status; never reports a failure.
void checkUpdate();

// Downloads, verifies and installs the published release, then restarts
// from it. Returns only when it failed (the status then says why).
void updateFlow();

}  // namespace sorvel
