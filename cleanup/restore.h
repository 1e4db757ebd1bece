// Taking a clean-up back: every file of its archives put back where it was,
// checked against what this PC recorded of the job (down to each file's
// SHA-256), never over a file that is there now, never through a link and
// never into a protected place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "cleanup/undo_record.h"

namespace sorvel {

// Files are written under a name of this form beside their place first:
// the prefix, the restore's own token and a count, in hexadecimal digits.
inline constexpr std::string_view kRestoreTempPrefix = ".sorvel-restore-";
// A file whose name is taken goes beside it as NAME.restored-N, N from 1.
inline constexpr int kMaxBesideNames = 100;
// Folders made again get this mode when the record does not say theirs.
inline constexpr unsigned kRestoredFolderMode = 0700;
// Files are written with this mode, and get their own before they are named.
inline constexpr unsigned kRestoredFileMode = 0600;
// Folders held open at once while their files go back: a restore of many
// folders must not run out of the files a process may have open.
inline constexpr std::size_t kRestoreFoldersOpen = 64;
// A folder's place is judged again before its first file and after this
// many more; in between, where it is now is looked at before each file (the
// look once the file before it was named there serves) and once the file is
// named, and one moved is judged where it went, so that one moved into a
// protected folder meanwhile keeps no file there.
inline constexpr int kRestoreRejudgeEvery = 16;
// Files go back on up to this many tasks, one more for each this many
// entries of an archive; a task takes at most this many entries of one
// folder at a time, with folders held open of its own.
inline constexpr std::size_t kRestoreTasks = 4;
inline constexpr std::size_t kRestoreFilesPerTask = 1024;
inline constexpr std::size_t kRestoreRunFiles = 64;

struct RestoreOutcome {
    // Nothing was looked at: the detail says why (no record, a damaged one...).
    bool refused = false;
    int total = 0;     // entries the job's archives hold
    int restored = 0;  // put back, under their own name or beside it
    int beside = 0;    // of those, kept beside a file of their name
    int inPlace = 0;   // the very bytes are there already, under the name or beside it
    int damaged = 0;   // the entry failed its check: nothing written for it
    int gone = 0;      // its archive is gone
    int unreadable = 0;  // its archive is there but cannot be opened or is not a plain file
    int foreign = 0;   // its archive is not the one the job wrote
    int badName = 0;   // the entry's name holds "..", an absolute path or a drive
    int badPlace = 0;  // its folder is protected, on an unreliable file system, or reached through a link
    int failed = 0;    // could not be written (a full disk, no rights): nothing left of it
    int stopped = 0;   // not reached: a stop signal ended the restore
    // What was put back may not be on the disk yet (the final flush failed).
    bool notOnDisk = false;
    // The undo could not be noted: the clean-up is still offered.
    bool notNoted = false;
    std::string detail;
    // A dry run: one line per entry, the archive's entry and where it would go.
    std::vector<std::string> plan;

    // Every file is back and on the disk, and the undo is noted.
    bool whole() const { return !refused && !notOnDisk && !notNoted && restored + inPlace == total; }
};

struct RestoreOptions {
    bool dryRun = false;
    // The rule set's never-touch entries now, when known; the job's own are
    // always judged too.
    std::vector<std::string> neverTouch;
    // Only the archive of this path (as the record names it); empty: all.
    std::string onlyArchive;
    // The website asked for it (a restore job): it learns of the result then.
    bool askedBySite = false;
    // Only while it is still the newest job that can be taken back, judged
    // with the job turn held (the window confirmed that one; a check may
    // have cleaned again since).
    bool onlyWhileNewest = false;
};

// Restores the clean-up job `jobId` from this PC's record. Takes the job
// turn, so that no clean-up runs meanwhile. A stop signal ends it between
// two files, the one being written dropped.
RestoreOutcome restoreJob(const std::string& jobId, const RestoreOptions& options, const LogFunc& log);
// The job whose record names this archive, and its path there; empty texts
// when none does.
struct ArchiveOf {
    std::string job;
    std::string path;
};
ArchiveOf findArchive(const std::string& archivePath);

// The jobs that can be taken back now, newest first.
std::vector<UndoJob> undoableJobs();

// Removes what restores cut short by a kill left under their temporary
// names, from the list they keep in the data directory: only files of
// those names in the folders listed. Called with the job turn held.
void removeRestoreLeftovers();

}  // namespace sorvel
