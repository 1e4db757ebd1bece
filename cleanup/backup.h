// The zip backup of a category: written, then read back in full before
// anything of the category is deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cleanup/scanner.h"

namespace sorvel {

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

}  // namespace sorvel
