// The job runner: refuses, selects again, backs up and verifies, then
// deletes the categories that the user approved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "cleanup/preview.h"
#include "cleanup/records.h"
#include "cleanup/scanner.h"
#include "cleanup/undo_record.h"
#include "platform/platform.h"

namespace sorvel {

struct JobOutcome {
    std::int64_t freed = 0;  // bytes of the files actually deleted
    std::string detail;      // one text per item, joined with "; "
    // Another job held this data directory all the while the job waited:
    // nothing was looked at, and the detail says so.
    bool waitedInVain = false;
    // What the verified archives hold, category by category, for taking the
    // job back; `unbacked` when a file was deleted that none of them holds.
    std::vector<UndoArchive> archives;
    bool unbacked = false;
};

// The whole detail of a job that waited in vain for another to end.
inline constexpr std::string_view kAnotherJobRunning = "another clean-up is running";

// Called while the job holds its turn: before the first deletion of each
// category, now and then while it deletes, after each item and once more
// at the end, with the outcome as it would read if the job stopped now (the
// item at hand "(stopped)" after what it removed so far, the items not
// reached saying so). False when what the caller keeps could not be kept:
// before a deletion, that category then deletes nothing.
using JobProgress = std::function<bool(const JobOutcome& ifStoppedNow)>;

// Never fails: every refusal and problem ends up in the detail. One job at a
// time per data directory: a second waits its turn (a bounded time).
// `selected`: the files a scan just before kept for the job's categories,
// used in place of a walk of their own.
JobOutcome doJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                 bool admin, bool dryRun, const LogFunc& log, const JobProgress& progress = {},
                 KeptSelection* selected = nullptr);

// What a job that ticked every category of the rule set would delete now,
// with the backup folder given: the job's own dry run (its refusals, its
// walk, its guards and its in-use test), listing the files rather than
// deleting them. In rule order; a category that would delete nothing says
// why in `note`.
std::vector<CategoryPreview> previewJob(const Rules& rules, const std::string& backupDir, bool admin,
                                        const LogFunc& log);

// Keeps what it takes to put the job's files back (the undo record): called
// with each outcome the job reports while it holds its turn, and at its end.
// An error when the record could not be written.
MaybeError recordForUndo(const std::string& jobId, std::int64_t at, const Rules& rules, const JobOutcome& outcome);

// The turn that doJob takes for the whole of a job, for other work that must
// not overlap one (the result it leaves behind). On an error, `busy` tells
// that another job held it all the bounded wait.
Result<platform::FileLock> takeJobTurn(bool* busy = nullptr);

}  // namespace sorvel
