// The folders that jobs have written archives into, and the marker that lets
// each such folder protect itself.
#pragma once

#include <string_view>

namespace sorvel {

// Written into a backup folder before its first archive, so that the folder
// stays out of every walk even when the data directory's list is lost,
// damaged, restored from an older copy, or belongs to another account.
inline constexpr std::string_view kBackupMarkerName = ".sorvel-backup-folder";

}  // namespace sorvel
