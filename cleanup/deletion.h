// The deletion of selected files: each one judged again, held and deleted
// only while it is still the file that the walk selected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cleanup/guard.h"
#include "cleanup/scanner.h"
#include "platform/platform.h"

namespace sorvel {

// The file is in use, read-only or otherwise not open for exclusive reading
// and writing.
bool isLocked(const std::string& path);

// The entry of `dir` named as the file is still the regular file that the
// walk selected: same identity, size, modification and change time.
bool stillSelected(const platform::Folder& dir, const Cand& file);

// Keeps the files that are not locked, in the same order. Each is tested
// where the walk found it, reached the same checked way as for the deletion;
// a file that is no longer the one selected counts as locked.
void keepUnlocked(CandList& files);

struct RemoveOutcome {
    int removed = 0;
    std::int64_t freed = 0;  // recorded sizes of the files removed
    int inUse = 0;           // found in use (or read-only) when their turn came: left alone
    int setAside = 0;        // could not be put back yet: the next walk of their folder does it
    int foldersStopped = 0;  // folders moved into or around a protected one meanwhile
    bool stopped = false;    // a stop signal ended the deletion; what was held went back
};
// Deletes the files, a folder's files together, folders on up to four tasks.
// A file is deleted only while it is still the file selected and nobody has
// it open, in the folder the walk opened, reached without following any
// link, and while that folder still lies where the guard lets it be
// emptied; any other is passed over. A stop signal ends it early with every
// file that was held put back.
// Told now and then while the deletion runs, from a task of its own: the
// files removed and their bytes so far.
using RemoveProgress = std::function<void(int removed, std::int64_t freed)>;
inline constexpr std::chrono::milliseconds kRemoveProgressEvery{500};
RemoveOutcome removeFiles(const Guard& guard, const CandList& files, const RemoveProgress& progress = {});

// Puts back what deletions cut short by a kill left set aside, wherever it
// is, from the list that deletions keep in the data directory; nothing while
// a deletion runs. Scans and jobs do this as they start.
void recoverSetAsideFiles();

// Most tasks that delete at once: a folder's files go together, so the
// tasks meet mostly in the system's own locks, and more of them keep more
// of its work going while one waits.
inline constexpr int kMaxParallelDeletions = 8;

}  // namespace sorvel
