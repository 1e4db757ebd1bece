#include "workflows/flows.h"

#include <thread>

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/endpoints.h"
#include "cleanup/restore.h"
#include "workflows/check_cycle.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

constexpr const char* kDefaultPlanMode = "prepare";
constexpr int kDefaultPlanDays = 7;

const std::pair<std::string, std::string> kPairStep{stepId::kPair, "Checking your code"};
const std::pair<std::string, std::string> kOnlineStep{stepId::kOnline, "Connecting to the Sorvel online scanner"};
const std::pair<std::string, std::string> kScanStep{stepId::kScan, "Looking for files that can be cleaned"};
const std::pair<std::string, std::string> kSendStep{stepId::kSend, "Sending the totals (never file names)"};
const std::pair<std::string, std::string> kSetupStep{stepId::kSetup, "Setting up automatic checks"};
constexpr const char* kNoTodaysRulesWarning =
    "the rule set could not be fetched; the restore is judged by the clean-up's own never-touch entries: %v";
const std::pair<std::string, std::string> kRestoreStep{"restore", "Putting the files back from the backup"};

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
    tracker().set([](Status& s) {
        s.phase = phase::kWorking;
        s.title = "Checking this PC";
        s.message = "Measuring what can be cleaned.";
        s.error.clear();
        s.notice.clear();
    });
    const bool noSchedule = !tracker().snap().schedule.empty();
    tracker().plan(noSchedule ? std::vector{kOnlineStep, kScanStep, kSendStep, kSetupStep}
                              : std::vector{kOnlineStep, kScanStep, kSendStep});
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

void restoreFlow(const std::string& jobId) {
    tracker().set([](Status& s) {
        s.phase = phase::kWorking;
        s.title = "Undoing the last clean-up";
        s.message = "Each file goes back where it was; none is written over.";
        s.error.clear();
        s.notice.clear();
    });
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
