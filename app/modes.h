// The modes that the command line chooses, wired to the subsystems.
#pragma once

#include "app/shell.h"

namespace sorvel {

// The scheduled mode: one check cycle; the exit status (0 or 1).
int runScheduled(bool force, bool dryRun);

Modes productModes();

}  // namespace sorvel
