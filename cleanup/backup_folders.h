// The folders that jobs have written archives into, and the marker that lets
// each such folder protect itself.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "platform/error.h"
#include "platform/platform.h"

namespace sorvel {

// Written into a backup folder before its first archive, so that the folder
// stays out of every walk even when the data directory's list is lost,
// damaged, restored from an older copy, or belongs to another account.
inline constexpr std::string_view kBackupMarkerName = ".sorvel-backup-folder";

// What stands under the marker's name in a folder. Only a plain file of the
// running user or the administrators is the marker: any other account that
// can write to a folder could put an entry of that name there, and so turn
// the cleaning of that folder off.
enum class Marker {
    None,     // nothing of that name
    Ours,     // the marker: the folder keeps backups
    NotOurs,  // another account's entry, or a link, a folder...: no marker at all
};
Marker markerIn(const std::string& folder);
// The same in an open folder, asked relative to its handle.
Marker markerIn(const platform::Folder& folder);

// The list in the data directory, and the lock its updates take turns on.
inline constexpr std::string_view kBackupFoldersFile = "backups.json";
inline constexpr std::string_view kBackupFoldersLockFile = "backups.json.lock";

// Every folder that a job has written a backup into, so that no later scan
// or job takes an archive for a file to clean.
struct BackupFolders {
    std::vector<std::string> folders;
    static constexpr auto fields() { return std::tuple{json::field("folders", &BackupFolders::folders)}; }
};

// The remembered folders; none when there is no list. An error when there is
// one that cannot be read whole (cut short, not JSON, of another shape, a key
// given twice, too large, not a plain file): then nothing is known about what
// it protected. The error names no folder.
Result<std::vector<std::string>> loadBackupFolders();

// Adds a folder (once), creating the data directory if needed. The list is
// read, changed and written back while its lock is held, so that jobs at
// once all keep theirs; a list that cannot be read whole is never rewritten.
MaybeError rememberBackupFolderPath(const std::string& folder);

// Puts the marker into an existing folder, or finds it there already. An
// entry of that name that is not the marker (Marker::NotOurs) is an error
// and stays as it is: it is not ours to replace, and the folder must not
// take archives while it would not protect them.
MaybeError markBackupFolder(const std::string& folder);

}  // namespace sorvel
