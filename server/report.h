// Problem reports: the masked tail of the log, sent once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace sorvel {

inline constexpr std::size_t kReportLines = 250;

// Sends the latest log lines with the trigger, in one attempt, and logs the
// outcome. Marking the status as reported is the caller's part (the tracker
// sits above this module).
MaybeError sendReport(const std::string& trigger);

}  // namespace sorvel
