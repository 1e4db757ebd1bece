// The zip backup of a category: written under a temporary name in the backup
// folder, flushed to the disk, read back in full, and only then given its
// final name, before anything of the category is deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/scanner.h"
#include "platform/error.h"

struct zip;  // libzip's archive

namespace sorvel {

// Archives hold copies of the user's files: readable by the user alone.
inline constexpr unsigned kArchiveMode = 0600;
inline constexpr unsigned kBackupFolderMode = 0700;

// Entries are deflated on this many tasks at once, a piece of this size
// each, with at most this many pieces read and not yet written: what a
// backup holds in memory whatever the size and number of the files, beyond
// one small record per entry.
inline constexpr int kBackupTasks = 4;
inline constexpr std::size_t kBackupPieceBytes = 256 * 1024;
inline constexpr std::size_t kBackupPiecesInFlight = 4 * kBackupTasks;
// Each piece in flight holds its input, its output (at most a little more
// than its input) and the 32 KiB before it; each task its deflate state.
inline constexpr std::size_t kBackupMemoryBound =
    kBackupPiecesInFlight * (2 * kBackupPieceBytes + 64 * 1024) + kBackupTasks * 512 * 1024;

struct BackupOutcome {
    bool verified = false;
    int added = 0;               // files written in full
    std::string archive;         // the final path, once verified
    int renamedForWindows = 0;   // entries named otherwise than their file
    // The SHA-256 of each entry as it was read back, in list order.
    std::vector<std::string> sha256;
};

// Backs the files up into a new archive in backupDir (made with its missing
// parents), "<id>-<local time>.zip", or with "-1", "-2"... when that name is
// taken: an archive already there is never replaced. Entries "f<i>/<name>"
// in list order, Deflate, zero date and time fields. `beforeWrite` runs once
// the folder exists, before anything is written in it; false fails the
// backup. Leftover temporary archives of earlier jobs in the folder are
// removed first, those that no running job holds. Verified only when every
// file went in, the archive reached the disk, and reading it back gave
// every entry intact and as written; otherwise nothing is left under any
// name.
BackupOutcome backupZip(const CandList& files, const std::string& backupDir, const std::string& id,
                        const std::function<bool()>& beforeWrite = {});

// A name of our temporary files: the prefix, the random bytes in lower-case
// hexadecimal digits, the suffix.
bool isRandomName(std::string_view name, std::string_view prefix, std::size_t randomBytes, std::string_view suffix);
// Whether a name in a backup folder is one of our temporary archives.
bool isTemporaryArchiveName(std::string_view name);
// Removes the temporary archives in the folder that no job holds any more:
// regular files of that name only, never through a link. How many went.
int removeLeftoverArchives(const std::string& backupDir);

// The entry's name for a file name that Windows forbids (reserved device
// names, a trailing dot or space, <>:"|?*\ and control characters), so that
// Explorer and tar can extract it; any other name as it is.
std::string windowsSafeName(std::string_view name);

// The archive's bytes for libzip, read at positions: several readers, each
// with its own place, share one open file.
struct ArchiveBytes {
    std::function<MaybeError(std::int64_t, char*, std::size_t)> readAt;
    std::int64_t size = 0;
};
// libzip's archive (a zip_t) over those bytes, its headers checked; null when
// it does not open. `bytes` outlives it; the caller discards it.
::zip* openArchiveReader(const ArchiveBytes& bytes);

// The name of the entry that holds the index-th file of a backup.
std::string archiveEntryName(std::int64_t index, std::string_view fileName);

// Reads every entry of an archive to its end, which checks each entry's
// CRC-32 and size against the archive's records.
struct ArchiveCheck {
    bool intact = false;
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
};
ArchiveCheck readBackZip(const std::string& archivePath);

}  // namespace sorvel
