// The scanner: which files a category selects, and each category's totals.
// Only totals leave the scan; file lists stay in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "cleanup/guard.h"
#include "cleanup/records.h"
#include "cleanup/rules.h"
#include "platform/platform.h"

namespace sorvel {

struct Trail;

// One file that a category selects, with what the job needs to come back to
// exactly this file: its identity and the folders the walk opened to reach
// it.
struct Cand {
    std::string path;        // the walk root joined with the folders and the name
    std::int64_t size = 0;   // as the walk saw it
    // As the walk saw it too: a file changed since then is no longer the one
    // selected (nor the one a backup holds), even where its inode is reused.
    platform::FileStamp stamp;
    std::shared_ptr<const Trail> folder;
    // Whose it is and its permission bits, so that an undo gives them back
    // (-1 and 0 where the system keeps access otherwise).
    std::int64_t owner = -1;
    std::int64_t group = -1;
    std::uint32_t mode = 0;

    std::string_view name() const;  // the file's own name
};

// Called after each measured category: categories finished so far (from 1),
// categories in the rule set, the category's name and its file count. It
// runs on the scan tasks, up to four at once.
using ScanProgress = std::function<void(int finished, int total, const std::string& name, std::int64_t count)>;

// The process-wide hook; only the check cycle sets it, around its first scan.
void setScanProgress(ScanProgress hook);

// The files that the rule selects now, in walk order.
std::vector<Cand> candidates(const Guard& guard, const Rule& rule);

struct DirTotals {
    std::int64_t bytes = 0, files = 0;
};
// Every regular file below a folder, whatever its name and age.
DirTotals sumDir(const std::string& folder);

// One item per category of the rule set, in rule order ("dism" left out).
std::vector<Item> doScan(const Rules& rules, bool admin, const LogFunc& log);

// The most categories measured at once.
inline constexpr int kMaxParallelScans = 4;

}  // namespace sorvel
