#include "workflows/check_cycle.h"

#include <optional>

#include "core/clock.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/fmt_bytes.h"
#include "core/json_record.h"
#include "core/log.h"
#include "cleanup/job.h"
#include "cleanup/restore.h"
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

struct PendingResult {
    std::string job;
    std::int64_t freedBytes = 0;
    std::string detail;
    static constexpr auto fields() {
        return std::tuple{json::field("job", &PendingResult::job), json::field("freedBytes", &PendingResult::freedBytes),
                          json::field("detail", &PendingResult::detail)};
    }
};

constexpr const char* kPendingDamagedWarning = "%s could not be read and was removed: %v";
constexpr const char* kPendingNotKeptWarning = "the result of job %s could not be kept until it is sent: %v";
constexpr const char* kPendingPosted = "job %s was done by an earlier check that ended before sending its result";
constexpr const char* kPendingDropped = "the kept result of job %s was dropped: the server no longer waits for it";
constexpr const char* kJobLeftWaiting = "job %s left for the next check: %s";
constexpr const char* kUndoNotKeptWarning = "job %s cannot be taken back: its record was not kept: %v";
constexpr const char* kRestoreJob = "job %s: put back what the clean-up %s deleted";
constexpr const char* kUndoneTold = "the website now knows of the clean-ups undone on this PC: %d";
constexpr const char* kUndoneNotTold = "the clean-ups undone on this PC are left to tell the website at the next check: %d (%v)";

std::string pendingPath() { return dataFile(kPendingResultFile); }

// Written while the job holds its turn, so that no other check reads it
// half done.
MaybeError keepPendingResult(const std::string& jobId, const JobOutcome& outcome) {
    const PendingResult kept{jobId, outcome.freed, outcome.detail};
    MaybeError err = platform::writeFile(pendingPath(), json::encode(kept), kFileMode);
    if (!err) err = platform::syncFolder(dataDir());
    return err;
}

std::optional<PendingResult> readPendingResult() {
    const std::string path = pendingPath();
    if (!platform::pathInfo(path, false)) return std::nullopt;
    PendingResult kept;
    auto text = readLocalFile(path);
    MaybeError err = text ? json::decode(*text, kept) : text.error();
    if (err) {
        logLine(Level::Warn, kPendingDamagedWarning, path, *err);
        (void)platform::removeFile(path);
        return std::nullopt;
    }
    return kept;
}

// What to do with a result kept by an earlier check, now that the server
// has answered which job waits (none, this one or another).
struct Settled {
    std::optional<JobOutcome> outcome;  // post this instead of running the job
    bool busy = false;                  // a job runs now: leave everything as it is
};

Settled settlePendingResult(const std::optional<Job>& waiting) {
    if (!platform::pathInfo(pendingPath(), false)) return {};
    bool busy = false;
    auto turn = takeJobTurn(&busy);
    if (!turn) return {std::nullopt, busy};
    const auto kept = readPendingResult();
    if (!kept) return {};
    if (waiting && waiting->id == kept->job) {
        logf(kPendingPosted, kept->job);
        return {JobOutcome{kept->freedBytes, kept->detail, false, {}, false}, false};
    }
    logf(kPendingDropped, kept->job);
    (void)platform::removeFile(pendingPath());
    return {};
}

// Only the kept result of this job: another may have been kept since.
void dropPendingResult(const std::string& jobId) {
    auto turn = takeJobTurn();
    if (!turn) return;  // the next check drops it
    if (auto kept = readPendingResult(); kept && kept->job == jobId) (void)platform::removeFile(pendingPath());
}

// A job that takes an earlier clean-up back: its result as usual, with
// nothing freed, and a fresh measurement, since the sizes grew again.
void runRestoreJob(const Job& job, const Rules& rules, const std::string& host, bool admin, bool dryRun) {
    logf(kRestoreJob, job.id, *job.restore);
    RestoreOptions options;
    options.dryRun = dryRun;
    options.neverTouch = rules.neverTouch;
    options.askedBySite = true;
    const RestoreOutcome done = restoreJob(*job.restore, options, infoLog());
    if (!dryRun) {
        (void)postJobResult(job.id, 0, done.detail);
        // Stopped by a signal: the result is sent, the measurement left.
        platform::endIfStopRequested();
        (void)postScan(host, doScan(rules, admin, infoLog()));
    }
    tracker().set([&](Status& s) { s.notice = std::string(kLastUndoNotice) + done.detail; });
}

// Undos made on this PC (the app window, the command line) that the site
// has not heard of: it would offer them again. An older site answers 404;
// they stay untold then, and the next check tries again. Once the site has
// them, a fresh measurement follows, since the sizes grew again, unless
// this check measures anyway (it was due, or a job measures after it).
void tellUndone(const Rules& rules, const std::string& host, bool admin, bool measured) {
    std::vector<std::string> untold = undoneUntold();
    if (untold.empty()) return;
    if (untold.size() > kMaxUndoneJobs) untold.resize(kMaxUndoneJobs);  // the rest at the next check
    if (auto err = postUndone({untold})) {
        logf(kUndoneNotTold, untold.size(), *err);
        return;
    }
    for (const auto& id : untold) (void)markUndoneTold(id);
    logf(kUndoneTold, untold.size());
    if (!measured) (void)postScan(host, doScan(rules, admin, infoLog()));
}

std::vector<std::string> namesOf(const Rules& rules, const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const std::string& id : ids) names.push_back(categoryName(rules, id));
    return names;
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

    KeptSelection selection;
    std::optional<Job> jobBefore;
    if (due) {
        // A job that waits before the scan is the one the check most likely
        // runs after it: the walk that sums each of its categories also
        // lists the files, so that the job need not walk them again.
        JobReply early;
        if (!getJob(early) && early.job && !early.job->restore) {
            jobBefore = early.job;
            selection.ids = early.job->itemIds;
            selection.backupDir = early.policy.backupDir;
        }
        tracker().step(stepId::kScan, state::kActive, "Starting");
        setScanProgress(progress);
        const auto started = clock().now();
        const std::vector<Item> items = doScan(rules, admin, infoLog(), jobBefore ? &selection : nullptr);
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
    if (!dryRun) tellUndone(rules, host, admin, due || reply.job.has_value());
    // A dry run sends nothing, so it leaves a kept result for a real check.
    const Settled earlier = dryRun ? Settled{} : settlePendingResult(reply.job);
    if (!reply.job) return {};

    const Job& job = *reply.job;
    if (job.restore) {
        runRestoreJob(job, rules, host, admin, dryRun);
        return {};
    }
    logf("job %s: %d items you ticked on the website", job.id, job.itemIds.size());
    JobOutcome done;
    if (earlier.outcome) {
        done = *earlier.outcome;
    } else if (earlier.busy) {
        done = JobOutcome{0, std::string(kAnotherJobRunning), true, {}, false};
    } else {
        JobProgress keep;
        const std::int64_t startedAt = unixNow();
        bool pendingWarned = false, undoWarned = false;  // once a job, not once a category
        // The undo record changes only when a category is about to be
        // deleted; the result, as the deletion goes.
        std::size_t archivesRecorded = 0;
        bool recorded = false, unbackedRecorded = false;
        if (!dryRun) {
            keep = [&](const JobOutcome& ifStoppedNow) {
                bool kept = true;
                if (auto err = keepPendingResult(job.id, ifStoppedNow)) {
                    if (!pendingWarned) logLine(Level::Warn, kPendingNotKeptWarning, job.id, *err);
                    pendingWarned = true;
                    kept = false;
                }
                if (recorded && ifStoppedNow.archives.size() == archivesRecorded &&
                    ifStoppedNow.unbacked == unbackedRecorded)
                    return kept;
                if (auto err = recordForUndo(job.id, startedAt, rules, ifStoppedNow)) {
                    if (!undoWarned) logLine(Level::Warn, kUndoNotKeptWarning, job.id, *err);
                    undoWarned = true;
                    return false;
                }
                recorded = true;
                archivesRecorded = ifStoppedNow.archives.size();
                unbackedRecorded = ifStoppedNow.unbacked;
                return kept;
            };
        }
        // The files the scan listed serve only the very job it listed them for.
        const bool sameJob = jobBefore && jobBefore->id == job.id && jobBefore->itemIds == job.itemIds &&
                             selection.backupDir == reply.policy.backupDir;
        done = doJob(rules, job.itemIds, reply.policy.backupDir, admin, dryRun, infoLog(), keep,
                     sameJob ? &selection : nullptr);
        // A stop signal that came while files were held was kept waiting
        // until they were back; now it ends the process as it asked. The
        // result is kept, and goes to the server at the next check.
        platform::endIfStopRequested();
    }
    if (done.waitedInVain) {
        // Still waiting on the server, so the next check runs it.
        logf(kJobLeftWaiting, job.id, done.detail);
        return {};
    }
    if (!dryRun) {
        const MaybeError posted = postJobResult(job.id, done.freed, done.detail, undoableNow(job.id));
        // Kept for the next check only while the server could not be reached.
        if (!posted || !posted->isNetErr()) dropPendingResult(job.id);
        // A fresh measurement after the clean-up: what the window shows as
        // cleanable is what is left, not what was there before.
        const std::vector<Item> after = doScan(rules, admin, infoLog());
        if (!postScan(host, after)) {
            const Totals left = sumItems(after);
            const std::int64_t now = unixNow();
            saveState({now, left.safe, left.all, loadState().lastReport});
            tracker().set([&](Status& s) {
                s.lastScan = now;
                s.safeBytes = left.safe;
                s.allBytes = left.all;
            });
        }
    }
    const std::string freed = fmtBytes(done.freed);
    logf("job done: freed %s. %s", freed, done.detail);
    tracker().set([&](Status& s) { s.notice = "Last cleanup freed " + freed; });
    if (!dryRun) {
        JobNews news{job.id, unixNow(), done.freed, namesOf(rules, job.itemIds)};
        tracker().set([&](Status& s) { s.lastJob = std::move(news); });
    }
    return {};
}

}  // namespace sorvel
