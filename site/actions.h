// What the owner asks of the site, from a page or from the console: one
// definition each, so a page and its command cannot differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/records.h"
#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// The systems an agent names in its User-Agent; any other is not known.
inline constexpr std::string_view kSystemLinux = "linux";
inline constexpr std::string_view kSystemWindows = "windows";
bool knownSystem(std::string_view system);

// The rule set that the agents get, read as its record.
Result<Rules> currentRules(Store& store);

// Why a job never cleans this category (the agent only measures it, or
// leaves it to a person); empty when a job may clean it.
std::string_view neverCleanedWhy(const Rule& rule);

// Why no other job can be asked for: this one waits for the PC.
std::string waitingRefusal(const JobRow& waiting);

// The job that the PC fetches at its next check. Refused for a PC that is
// not linked, an empty or repeated selection, a category that the rule set
// does not have or that jobs never clean, or while another job is waiting.
Result<JobRow> startCleanup(Store& store, std::int64_t pcId, const std::vector<std::string>& itemIds,
                            std::int64_t now);

// Takes back the PC's waiting job `jobId` while the PC has not fetched it;
// refused in words once it has, or when no such job waits.
MaybeError cancelWaitingJob(Store& store, std::int64_t pcId, const std::string& jobId);

// The folder the PC writes its zip backups to; empty means none. Refused
// when it is not a full path of the PC's system (of either, while the
// system is not known) or too long.
MaybeError setBackupFolder(Store& store, std::int64_t pcId, const std::string& folder);
// An example of a backup folder on that system, for the field's placeholder.
std::string_view folderExample(std::string_view system);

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
