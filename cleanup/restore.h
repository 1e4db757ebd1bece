// Taking a clean-up back: every file of its archives put back where it was,
// checked against what this PC recorded of the job, never over a file that
// is there now, never through a link and never into a protected place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "cleanup/undo_record.h"

namespace sorvel {

// Files are written under a name of this form beside their place first.
inline constexpr std::string_view kRestoreTempPrefix = ".sorvel-restore-";
// A file whose name is taken goes beside it as NAME.restored-N, N from 1.
inline constexpr int kMaxBesideNames = 100;
// Folders made again get this mode: the archives keep none.
inline constexpr unsigned kRestoredFolderMode = 0700;
// Files put back are the user's own until they say otherwise.
inline constexpr unsigned kRestoredFileMode = 0600;

struct RestoreOutcome {
    // Nothing was looked at: the detail says why (no record, a damaged one...).
    bool refused = false;
    int total = 0;     // entries the job's archives hold
    int restored = 0;  // put back, under their own name or beside it
    int beside = 0;    // of those, kept beside a file of their name
    int inPlace = 0;   // the very file is there already (never deleted, or put back before)
    int damaged = 0;   // the entry failed its check: nothing written for it
    int gone = 0;      // its archive is gone or cannot be opened
    int foreign = 0;   // its archive is not the one the job wrote
    int badName = 0;   // the entry's name holds "..", an absolute path or a drive
    int badPlace = 0;  // its folder is protected, on an unreliable file system, or reached through a link
    int failed = 0;    // could not be written (a full disk, no rights): nothing left of it
    std::string detail;
    // A dry run: one line per entry, the archive's entry and where it would go.
    std::vector<std::string> plan;
};

struct RestoreOptions {
    bool dryRun = false;
    // The rule set's never-touch entries now, when known; the job's own are
    // always judged too.
    std::vector<std::string> neverTouch;
    // Only the archive of this path (as the record names it); empty: all.
    std::string onlyArchive;
};

// Restores the clean-up job `jobId` from this PC's record. Takes the job
// turn, so that no clean-up runs meanwhile.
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

}  // namespace sorvel
