// The two workflows a user starts: linking this PC, and checking it now.
#pragma once

#include <string>

#include "cleanup/restore.h"

namespace sorvel {

// Pairs with the code (already cleaned by the caller), saves the connection,
// runs the first check, installs and switches an "off" plan on. Its outcome
// is the phase it leaves in the status.
void connectFlow(const std::string& code);

// One forced check cycle with its own progress.
void scanFlow();

// Puts back what the clean-up job `jobId` deleted, from this PC's record and
// its archives; the outcome's detail goes into the status's notice.
void restoreFlow(const std::string& jobId);

// The restore of the window and the command line: judged by today's rule set
// too when the server can be asked (the job's own is judged in any case).
RestoreOutcome restoreWithTodaysRules(const std::string& jobId, RestoreOptions options);

}  // namespace sorvel
