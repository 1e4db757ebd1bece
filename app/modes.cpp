#include "app/modes.h"

#include <iostream>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "window/launcher.h"
#include "workflows/check_cycle.h"
#include "workflows/flows.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

int connectCommand(const std::string& code) {
    connectFlow(code);
    const Status s = tracker().snap();
    std::cout << s.phase << ' ' << s.error << '\n';
    std::cout.flush();
    return s.phase == phase::kConnected ? kExitOk : kExitFailed;
}

int uninstallCommand() {
    uninstall();
    return kExitOk;
}

int interactiveMode() {
    runUI();
    return kExitOk;
}

}  // namespace

int runScheduled(bool force, bool dryRun) {
    if (!loadConfig()) {
        logLine(Level::Warn, "scheduled check: not connected");
        return kExitFailed;
    }
    const MaybeError err = doCycle(force, dryRun);
    if (!err) return kExitOk;
    logLine(Level::Error, "scheduled check failed: %v", *err);

    State state = loadState();
    const std::int64_t now = unixNow();
    if (saturatingSub(now, state.lastReport) > kSecondsPerDay) {  // at most one report a day
        // Advanced before sending, so a report that never arrives is not
        // tried again before the day is over.
        state.lastReport = now;
        saveState(state);
        (void)reportProblem("scheduled-check-failed");
    }
    return kExitFailed;
}

Modes productModes() {
    Modes m;
    m.scheduled = runScheduled;
    m.connect = connectCommand;
    m.uninstall = uninstallCommand;
    m.interactive = interactiveMode;
    m.report = [](const std::string& trigger) { (void)reportProblem(trigger); };
    m.tidy = tidyUpdateFiles;
    return m;
}

}  // namespace sorvel
