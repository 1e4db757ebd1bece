// What the owner asks of the site, from a page or from the console: one
// definition each, so a page and its command cannot differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// The job that the PC fetches at its next check. Refused for a PC that is
// not linked, an empty or repeated selection, a category that the rule set
// does not have, or while another job is waiting.
Result<JobRow> startCleanup(Store& store, std::int64_t pcId, const std::vector<std::string>& itemIds,
                            std::int64_t now);

// The folder the PC writes its zip backups to; empty means none. Refused
// when it is not a plain absolute path of a reasonable length.
MaybeError setBackupFolder(Store& store, std::int64_t pcId, const std::string& folder);

// A new connection code, valid for kCodeLifetimeSeconds; only its digest
// is kept.
Result<std::string> issueCode(Store& store, std::int64_t now);

// The schedule the PC reads at its checks: a mode of "off", "prepare" or
// "auto" and 1 to 90 days; anything else is refused.
MaybeError checkPlan(std::string_view mode, std::int64_t days);
MaybeError setPlanOf(Store& store, std::int64_t pcId, const std::string& mode, std::int64_t days);

// A linked PC, or the error that says there is none with that id.
Result<PcRow> linkedPc(Store& store, std::int64_t pcId);

}  // namespace sorvel::site
