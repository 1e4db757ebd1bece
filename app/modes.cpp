#include "app/modes.h"

#include <iostream>

#include "app/files.h"
#include "app/log.h"

namespace sorvel {
namespace {

int notYet(const char* what) {
    logLine(Level::Error, "%s is not available in this build", what);
    std::cerr << what << " is not available in this build\n";
    return kExitFailed;
}

}  // namespace

int runScheduled(bool /*force*/, bool /*dryRun*/) {
    if (!loadConfig()) {
        logLine(Level::Warn, "scheduled check: not connected");
        return kExitFailed;
    }
    return notYet("the scheduled check");
}

Modes productModes() {
    Modes m;
    m.scheduled = runScheduled;
    m.connect = [](const std::string&) { return notYet("connect"); };
    m.uninstall = [] { return notYet("uninstall"); };
    m.interactive = [] { return notYet("the app window"); };
    m.report = [](const std::string&) {};
    return m;
}

}  // namespace sorvel
