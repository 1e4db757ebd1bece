// The job runner: refuses, selects again, backs up and verifies, then
// deletes the categories that the user approved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "cleanup/records.h"
#include "cleanup/scanner.h"

namespace sorvel {

struct JobOutcome {
    std::int64_t freed = 0;  // bytes of the files actually deleted
    std::string detail;      // one text per item, joined with "; "
};

// Never fails: every refusal and problem ends up in the detail.
JobOutcome doJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                 bool admin, bool dryRun, const LogFunc& log);

// Archives hold copies of the user's files: readable by the user alone.
inline constexpr unsigned kArchiveMode = 0600;

struct BackupOutcome {
    bool verified = false;
    int added = 0;
};

// Writes the files into a zip archive at archivePath (replacing any file of
// that name), entries "f<i>/<name>" in list order, then reads it back in
// full. Verified only when every file went in and came back out intact.
BackupOutcome backupZip(const std::vector<Cand>& files, const std::string& archivePath);

// Reads every entry of an archive to its end, which checks each entry's
// CRC-32 and size against the archive's records.
struct ArchiveCheck {
    bool intact = false;
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
};
ArchiveCheck readBackZip(const std::string& archivePath);

// The file is in use, read-only or otherwise not open for exclusive reading
// and writing.
bool isLocked(const std::string& path);

// The entry of `dir` named as the file is still the regular file that the
// walk selected: same identity, size, modification and change time.
bool stillSelected(const platform::Folder& dir, const Cand& file);

// The files that are not locked, in the same order. Each is tested where the
// walk found it, reached the same checked way as for the deletion; a file
// that is no longer the one selected counts as locked.
std::vector<Cand> keepUnlocked(const std::vector<Cand>& files);

struct RemoveOutcome {
    int removed = 0;
    std::int64_t freed = 0;  // recorded sizes of the files removed
};
// Deletes the files one by one, in order. A file is deleted only while it is
// still the file selected, in the folder the walk opened, reached without
// following any link; any other is passed over.
RemoveOutcome removeFiles(const std::vector<Cand>& files);

}  // namespace sorvel
