// One unit of work with the server: rules, the due test, the measurement,
// the totals, and any clean-up job the user approved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace sorvel {

inline constexpr std::int64_t kSecondsPerDay = 86400;
// The scheduled check runs every half hour, so a measurement due within the
// next half hour is made now.
inline constexpr std::int64_t kDueSlackSeconds = 1800;

// What a job did, kept in the data directory from its first category on
// until the server has it, so that a stop before the post loses nothing:
// the next check posts it while the server still has that job waiting.
inline constexpr std::string_view kPendingResultFile = "pending-result.json";

// The notice after a restore, before its detail.
inline constexpr std::string_view kLastUndoNotice = "Last undo: ";

// Nothing when the cycle reached its end; the error of the rules request or
// of the first totals otherwise.
MaybeError doCycle(bool force, bool dryRun);

// Whether a scheduled measurement is due, from the later of the two last
// measurements.
bool isDue(std::int64_t now, std::int64_t serverLastScan, std::int64_t localLastScan, std::int64_t intervalDays);

struct PlanRead {
    std::string mode;
    int intervalDays = 0;
    std::int64_t lastScan = 0;
    MaybeError error;
};
// Reads the plan; on success copies mode and interval into the status. The
// values are what was decoded, also when an error is returned.
PlanRead fetchPlan();
// Changes the plan, then reads it back into the status.
MaybeError setPlan(const std::string& mode, int days);

}  // namespace sorvel
