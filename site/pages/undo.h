// "Undo this clean-up": which done jobs may be put back, and the restore
// job that the PC runs at its next check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// What a restore of `jobId` would meet, judged on the PC's kept jobs
// (newest first) by the store's own rules: Added when it may be asked for.
// The store judges again when it adds one, so two posts cannot both win.
RestoreOutcome undoOutlook(const std::vector<JobRow>& jobs, const std::string& jobId);

// Whether the page offers the button: a job that waits only delays it.
bool undoOffered(RestoreOutcome outlook);

// Why an undo is refused, in the owner's words; while a job waits, that
// job named as what it is.
std::string undoRefusalText(RestoreOutcome outcome, const JobRow* waiting = nullptr);

// Adds the restore job of the clean-up `jobId` for the PC; a refusal is an
// error with the owner's words.
MaybeError startRestore(Store& store, std::int64_t pcId, const std::string& jobId, std::int64_t now);

}  // namespace sorvel::site
