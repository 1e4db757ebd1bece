#include "workflows/check_cycle.h"

#include <algorithm>

#include "core/clock.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/fmt_bytes.h"
#include "core/log.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/endpoints.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

constexpr const char* kSafeTier = "safe";

void progress(int finished, int total, const std::string& name, std::int64_t /*count*/) {
    tracker().step(stepId::kScan, state::kActive, formatf("%s (%d of %d)", name, finished, total));
}

struct Totals {
    std::int64_t safe = 0;
    std::int64_t all = 0;
};

Totals sumItems(const std::vector<Item>& items) {
    Totals t;
    for (const auto& item : items) {
        t.all += item.bytes;
        if (item.tier == kSafeTier) t.safe += item.bytes;
    }
    return t;
}

}  // namespace

bool isDue(std::int64_t now, std::int64_t serverLastScan, std::int64_t localLastScan, std::int64_t intervalDays) {
    const std::int64_t latest = std::max(serverLastScan, localLastScan);
    return saturatingSub(now, latest) >=
           saturatingSub(saturatingMul(intervalDays, kSecondsPerDay), kDueSlackSeconds);
}

PlanRead fetchPlan() {
    Plan plan;
    PlanRead read;
    read.error = getPlan(plan);
    read.mode = plan.mode;
    read.intervalDays = plan.intervalDays;
    read.lastScan = plan.lastScan;
    if (!read.error) {
        tracker().set([&](Status& s) {
            s.mode = plan.mode;
            s.days = plan.intervalDays;
        });
    }
    return read;
}

MaybeError setPlan(const std::string& mode, int days) {
    if (auto err = postPlan(mode, days)) return err;
    logf("automatic clean-up set to %s every %d days", mode, days);
    (void)fetchPlan();
    return {};
}

MaybeError doCycle(bool force, bool dryRun) {
    tracker().step(stepId::kOnline, state::kActive, "");
    Rules rules;
    if (auto err = getRules(rules)) {
        tracker().step(stepId::kOnline, state::kError, failureMessage(*err));
        return err;
    }
    tracker().step(stepId::kOnline, state::kDone, "");

    const bool admin = isAdmin();
    const State saved = loadState();
    const std::string host = platform::computerName();
    const PlanRead plan = fetchPlan();

    bool due = force;
    if (!force) {
        if (plan.error) {
            logLine(Level::Warn, "could not read the schedule, skipping this round: %v", *plan.error);
        } else if (plan.mode != "off") {
            due = isDue(unixNow(), plan.lastScan, saved.lastScan, plan.intervalDays);
        }
        if (!due) logf("schedule: %s every %d days, not due yet", plan.mode, plan.intervalDays);
    }

    if (due) {
        tracker().step(stepId::kScan, state::kActive, "Starting");
        setScanProgress(progress);
        const auto started = clock().now();
        const std::vector<Item> items = doScan(rules, admin, infoLog());
        setScanProgress(nullptr);
        const Totals totals = sumItems(items);
        const double seconds = std::chrono::duration<double>(clock().now() - started).count();
        logf("scan finished in %.1fs: %s safe, %s total, %d categories", seconds, fmtBytes(totals.safe),
             fmtBytes(totals.all), items.size());
        tracker().step(stepId::kScan, state::kDone, fmtBytes(totals.safe) + " can be cleaned safely");

        if (dryRun) {
            tracker().step(stepId::kSend, state::kSkipped, "Dry run");
        } else {
            tracker().step(stepId::kSend, state::kActive, "");
            if (auto err = postScan(host, items)) {
                tracker().step(stepId::kSend, state::kError, failureMessage(*err));
                return err;
            }
            const std::int64_t now = unixNow();
            saveState({now, totals.safe, totals.all, saved.lastReport});
            tracker().set([&](Status& s) {
                s.lastScan = now;
                s.safeBytes = totals.safe;
                s.allBytes = totals.all;
            });
            tracker().step(stepId::kSend, state::kDone, "Totals only, no file names");
            logf("totals sent");
        }
    } else {
        tracker().step(stepId::kScan, state::kSkipped, "Not due yet");
        tracker().step(stepId::kSend, state::kSkipped, "");
    }

    JobReply reply;
    if (auto err = getJob(reply)) {
        logLine(Level::Warn, "could not check for work: %v", *err);
        return {};
    }
    if (!reply.job) return {};

    const Job& job = *reply.job;
    logf("job %s: %d items you ticked on the website", job.id, job.itemIds.size());
    const JobOutcome done = doJob(rules, job.itemIds, reply.policy.backupDir, admin, dryRun, infoLog());
    if (!dryRun) {
        (void)postJobResult(job.id, done.freed, done.detail);
        // A fresh measurement after the clean-up; it changes neither the
        // saved totals nor the status.
        (void)postScan(host, doScan(rules, admin, infoLog()));
    }
    const std::string freed = fmtBytes(done.freed);
    logf("job done: freed %s. %s", freed, done.detail);
    tracker().set([&](Status& s) { s.notice = "Last cleanup freed " + freed; });
    return {};
}

}  // namespace sorvel
