// The deletion of selected files: each one judged again, held and deleted
// only while it is still the file that the walk selected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cleanup/scanner.h"
#include "platform/platform.h"

namespace sorvel {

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
