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

}  // namespace sorvel
