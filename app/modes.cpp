#include "app/modes.h"

#include <iostream>

#include "core/clock.h"
#include "core/fmt_bytes.h"
#include "core/format.h"
#include "cleanup/restore.h"
#include "platform/platform.h"
#include "core/files.h"
#include "core/log.h"
#include "server/api.h"
#include "window/launcher.h"
#include "workflows/check_cycle.h"
#include "workflows/flows.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

constexpr const char* kNothingToUndo = "no clean-up to undo";
constexpr const char* kNoRecordOfArchive = "nothing restored: this PC has no record of that archive";
constexpr const char* kUndoableLine = "%s  %04d-%02d-%02d %02d:%02d  %s  %s";

int connectCommand(const std::string& code) {
    connectFlow(code);
    const Status s = tracker().snap();
    std::cout << s.phase << ' ' << s.error << '\n';
    std::cout.flush();
    // Linked, but nothing will check again by itself: the one thing the
    // user must still do.
    if (!s.schedule.empty()) std::cerr << s.schedule << '\n';
    return s.phase == phase::kConnected ? kExitOk : kExitFailed;
}

int uninstallCommand() {
    uninstall();
    return kExitOk;
}

// "restore" alone lists what can be undone; with a job id or an archive it
// puts that back. The dry-run flag may also follow the command, where a
// user naturally types it.
int restoreCommand(std::vector<std::string> args, bool dryRun, std::ostream& out) {
    std::erase_if(args, [&](const std::string& a) {
        const bool flag = a == "-dry-run" || a == "--dry-run";
        dryRun = dryRun || flag;
        return flag;
    });
    if (args.empty()) {
        const std::vector<UndoJob> jobs = undoableJobs();
        if (jobs.empty()) out << kNothingToUndo << '\n';
        for (const UndoJob& job : jobs) {
            const platform::CivilTime t = platform::localTime(std::chrono::system_clock::from_time_t(job.at));
            std::string categories;
            for (const auto& a : job.archives) categories += (categories.empty() ? "" : ",") + a.category;
            out << formatf(kUndoableLine, job.job, t.year, t.month, t.day, t.hour, t.minute, categories,
                           fmtBytes(bytesOf(job)))
                << '\n';
        }
        out.flush();
        return kExitOk;
    }
    RestoreOptions options;
    options.dryRun = dryRun;
    std::string jobId = args[0];
    if (auto info = platform::pathInfo(args[0], true); info && info->kind == platform::EntryKind::RegularFile) {
        const ArchiveOf found = findArchive(args[0]);
        if (found.job.empty()) {
            out << kNoRecordOfArchive << '\n';
            out.flush();
            return kExitFailed;
        }
        jobId = found.job;
        options.onlyArchive = found.path;
    }
    (void)loadConfig();  // linked: today's rule set is judged too
    const RestoreOutcome done = restoreWithTodaysRules(jobId, options);
    for (const auto& line : done.plan) out << line << '\n';
    out << done.detail << '\n';
    out.flush();
    // A stop signal that ended the restore early now ends the process.
    platform::endIfStopRequested();
    return done.whole() ? kExitOk : kExitFailed;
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
    // Unlinked on the website: nothing to report, and no check to come.
    if (linkGone(*err)) {
        logLine(Level::Warn, "scheduled check: %v", *err);
        forgetLink();
        return kExitFailed;
    }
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
    m.restore = restoreCommand;
    m.interactive = interactiveMode;
    m.report = [](const std::string& trigger) { (void)reportProblem(trigger); };
    m.tidy = tidyUpdateFiles;
    return m;
}

}  // namespace sorvel
