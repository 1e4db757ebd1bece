// The scanner: which files a category selects, and each category's totals.
// Only totals leave the scan; file lists stay in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "cleanup/candidates.h"
#include "cleanup/guard.h"
#include "cleanup/records.h"
#include "cleanup/rules.h"
#include "platform/platform.h"

namespace sorvel {

// Called after each measured category: categories finished so far (from 1),
// categories in the rule set, the category's name and its file count. It
// runs on the scan tasks, up to four at once.
using ScanProgress = std::function<void(int finished, int total, const std::string& name, std::int64_t count)>;

// The process-wide hook; only the check cycle sets it, around its first scan.
void setScanProgress(ScanProgress hook);

// The files that the rule selects now, in walk order.
CandList candidates(const Guard& guard, const Rule& rule);

struct DirTotals {
    std::int64_t bytes = 0, files = 0;
};
// Every regular file below a folder, whatever its name and age.
DirTotals sumDir(const std::string& folder);

// The files of the categories a job is about to clean, kept from the scan
// before it so that the job need not walk them again. The job checks each
// file again before it touches it, as it checks those it selects itself.
struct KeptSelection {
    std::vector<std::string> ids;  // the job's categories
    // The job's backup folder: the files are kept only when it is one that
    // the scan leaves alone already (used before), as the job leaves it alone.
    std::string backupDir;
    // Filled by the scan: each of those categories it selected files for,
    // empty when they were too many to keep.
    std::map<std::string, CandList> files;
};

// One item per category of the rule set, in rule order ("dism" left out).
// With `keep`, also the files of its categories.
std::vector<Item> doScan(const Rules& rules, bool admin, const LogFunc& log, KeptSelection* keep = nullptr);

// The most categories measured at once.
inline constexpr int kMaxParallelScans = 4;

}  // namespace sorvel
