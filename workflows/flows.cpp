#include "workflows/flows.h"

#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/connection.h"
#include "core/desktop.h"
#include "core/format.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/endpoints.h"
#include "cleanup/job.h"
#include "cleanup/restore.h"
#include "workflows/check_cycle.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

constexpr const char* kDefaultPlanMode = "prepare";
constexpr int kDefaultPlanDays = 7;

// Constants with nothing to destroy: a workflow's task may still read them
// while the process ends.
constexpr std::pair<const char*, const char*> kPairStep{stepId::kPair, "Checking your code"};
constexpr std::pair<const char*, const char*> kOnlineStep{stepId::kOnline, "Connecting to the Sorvel online scanner"};
constexpr std::pair<const char*, const char*> kScanStep{stepId::kScan, "Looking for files that can be cleaned"};
constexpr std::pair<const char*, const char*> kSendStep{stepId::kSend, "Sending the totals (never file names)"};
constexpr std::pair<const char*, const char*> kSetupStep{stepId::kSetup, "Setting up automatic checks"};
constexpr const char* kNoTodaysRulesWarning =
    "the rule set could not be fetched; the restore is judged by the clean-up's own never-touch entries: %v";
constexpr std::pair<const char*, const char*> kRestoreStep{"restore", "Putting the files back from the backup"};
constexpr std::pair<const char*, const char*> kPreviewStep{"preview", "Listing what a clean-up would delete"};

// The one preview list of the process; never destroyed, as a workflow task
// may still write it while the process ends.
struct Previewed {
    std::mutex lock;
    PreviewList list;
};
Previewed& previewed() {
    static auto* p = new Previewed;
    return *p;
}

constexpr const char* kScheduledText = "Sorvel checks again every 30 minutes";

// The scheduled check, made as the flow's step. Without it the step fails,
// even though the PC is linked, and the window keeps saying why.
void setUpSchedule() {
    tracker().step(stepId::kSetup, state::kActive, "");
    std::string problem;
    const std::string warning = install(&problem);
    tracker().step(stepId::kSetup, warning.empty() ? state::kDone : state::kError,
                   warning.empty() ? kScheduledText : warning);
    tracker().set([&](Status& s) { s.schedule = problem; });
}

// A workflow the user asked for begins: the last error and notice go.
void startWorking(const char* title, const char* message) {
    tracker().set([&](Status& s) {
        s.phase = phase::kWorking;
        s.title = title;
        s.message = message;
        s.error.clear();
        s.notice.clear();
    });
}

}  // namespace

void connectFlow(const std::string& code) {
    tracker().set([](Status& s) {
        s.phase = phase::kWorking;
        s.title = "Connecting this PC";
        s.message = "This takes about a minute. You can keep using your computer.";
        s.error.clear();
    });
    tracker().plan({kPairStep, kOnlineStep, kScanStep, kSendStep, kSetupStep});
    tracker().step(stepId::kPair, state::kActive, "");

    PairReply reply;
    if (auto err = pairAgent(code, platform::computerName(), reply)) {
        tracker().step(stepId::kPair, state::kError, failureMessage(*err));
        // A code that the website refused is most often a typo.
        if (err->refusalStatus() != 0) backToCode("Pairing failed", *err, kCheckCodeAdvice);
        else fail("Pairing failed", err);
        return;
    }
    setAccessToken(reply.token);
    if (auto err = saveConfig({serverURL(), accessToken()})) {
        tracker().step(stepId::kPair, state::kError, "Could not save the connection");
        fail("Saving the connection failed", err);
        return;
    }
    tracker().step(stepId::kPair, state::kDone, "This PC is now linked to your account");
    logf("paired");

    if (auto err = doCycle(true, false)) {
        fail("First check failed", err);
        return;
    }

    setUpSchedule();

    const PlanRead plan = fetchPlan();
    if (!plan.error && plan.mode == "off") {
        (void)setPlan(kDefaultPlanMode, kDefaultPlanDays);
        tracker().set([](Status& s) { s.notice = "Automatic checks are on: weekly. You can change this below."; });
    }
    tracker().set([](Status& s) {
        s.connected = true;
        s.phase = phase::kConnected;
    });
    // Not waited for: the command line ends without it.
    std::thread(checkUpdate).detach();
    logf("connected");
}

void scanFlow() {
    startWorking("Checking this PC", "Measuring what can be cleaned.");
    const bool noSchedule = !tracker().snap().schedule.empty();
    using Steps = std::vector<std::pair<std::string, std::string>>;
    tracker().plan(noSchedule ? Steps{kOnlineStep, kScanStep, kSendStep, kSetupStep}
                              : Steps{kOnlineStep, kScanStep, kSendStep});
    if (auto err = doCycle(true, false)) {
        fail("Check failed", err);
        return;
    }
    // Automatic checks that could not be set up are tried again with each
    // check the user asks for.
    if (noSchedule) setUpSchedule();
    tracker().set([](Status& s) { s.phase = phase::kConnected; });
}

RestoreOutcome restoreWithTodaysRules(const std::string& jobId, RestoreOptions options) {
    Rules rules;
    if (accessToken().empty()) {
        // Not linked: the job's own never-touch entries alone.
    } else if (auto err = getRules(rules)) {
        logLine(Level::Warn, kNoTodaysRulesWarning, *err);
    } else {
        options.neverTouch = rules.neverTouch;
    }
    return restoreJob(jobId, options, infoLog());
}

void previewFlow() {
    startWorking("Looking at what a clean-up would delete", "Nothing is deleted, and the list stays on this PC.");
    tracker().plan({kOnlineStep, kPreviewStep});
    tracker().step(stepId::kOnline, state::kActive, "");
    Rules rules;
    if (auto err = getRules(rules)) {
        tracker().step(stepId::kOnline, state::kError, failureMessage(*err));
        fail("Preview failed", err);
        return;
    }
    // The folder the website would name for a job's backup decides what a
    // category that needs one would delete. Read with the plan, not with a
    // job: a job fetched only to look would count as fetched on the site.
    Plan plan;
    if (auto err = getPlan(plan)) logLine(Level::Warn, "the backup folder could not be read: %v", *err);
    tracker().step(stepId::kOnline, state::kDone, "");
    tracker().step(kPreviewStep.first, state::kActive, "");
    PreviewList list{unixNow(), plan.backupDir, previewJob(rules, plan.backupDir, isAdmin(), {})};
    std::int64_t files = 0;
    for (const auto& c : list.categories) files += c.files;
    {
        std::lock_guard g(previewed().lock);
        previewed().list = std::move(list);
    }
    tracker().step(kPreviewStep.first, state::kDone, formatf("%d files", files));
    tracker().set([](Status& s) { s.phase = s.connected ? phase::kConnected : phase::kWelcome; });
}

PreviewList lastPreview() {
    std::lock_guard g(previewed().lock);
    return previewed().list;
}

void restoreFlow(const std::string& jobId) {
    startWorking("Undoing the last clean-up", "Each file goes back where it was; none is written over.");
    tracker().plan({kRestoreStep});
    tracker().step(kRestoreStep.first, state::kActive, "");
    RestoreOptions options;
    options.onlyWhileNewest = true;  // what the window offered, and nothing newer
    const RestoreOutcome done = restoreWithTodaysRules(jobId, options);
    // A stop signal ended the restore early: this process ends as it asked.
    platform::endIfStopRequested();
    if (done.refused) {
        tracker().step(kRestoreStep.first, state::kError, done.detail);
        fail("Undo failed", Error::plain(done.detail));
        return;
    }
    // Put back, but not surely on the disk or not noted: not a success.
    tracker().step(kRestoreStep.first, done.notOnDisk || done.notNoted ? state::kError : state::kDone, done.detail);
    tracker().set([&](Status& s) {
        s.phase = s.connected ? phase::kConnected : phase::kWelcome;
        s.notice = std::string(kLastUndoNotice) + done.detail;
    });
}

}  // namespace sorvel
