// The status record: its JSON form, the four operations, fail and its
// background report, many tasks at once, and ending the process while a
// report is still on its way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/connection.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/api.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// Compared as text, so key order, spacing and the version all count: a new field or a changed
// default in Status means changing this string too.
constexpr const char* kInitialJson =
    R"({"phase":"welcome","title":"","message":"","error":"","busy":false,"steps":[],"connected":false,)"
    R"("lastScan":0,"safeBytes":0,"allBytes":0,"update":"","version":"1.3.0","host":"","notice":"",)"
    R"("reported":false,"percent":0,"mode":"","days":0,"advice":"","server":"","schedule":"",)"
    R"("lastJob":{"job":"","at":0,"freed":0,"categories":[]}})";

// Waits for a change made by a background task; the limit only keeps a
// broken build from hanging.
template <class F>
bool eventually(F done) {
    // The steady clock does not move when the system time is set, so the limit stays 20 seconds
    // whatever the machine's clock does.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The condition is tested before the deadline, so a change that is already there returns true
    // without sleeping, and one that lands during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Builds a plan with predictable ids: steps(3) gives s0, s1 and s2, labelled "Step 0" to "Step 2".
// The tests below name steps by these ids.
std::vector<std::pair<std::string, std::string>> steps(int n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) out.emplace_back("s" + std::to_string(i), "Step " + std::to_string(i));
    return out;
}

TEST(Status, AFreshRecordIsTheInitialValue) {
    Tracker t;
    EXPECT_EQ(json::encode(t.snap()), kInitialJson);
    // A default Status has to encode the same as a new tracker, because tests here reset the
    // shared tracker by assigning Status{}.
    EXPECT_EQ(json::encode(Status{}), kInitialJson);
}

TEST(Status, EveryKeyIsWrittenInOrderWithStepsAsObjects) {
    Tracker t;
    t.set([](Status& s) {
        s.phase = phase::kWorking;
        s.title = "Checking this PC";
        s.busy = true;
        s.connected = true;
        s.lastScan = 1700000000;
        // Both byte counts lie above 4294967295, so a 32-bit field or conversion on the way to the
        // JSON would show as a wrong number.
        s.safeBytes = 5368709120;
        s.allBytes = 6442450944;
        s.update = "1.4.0";
        s.host = "DESK-1";
        s.notice = "n";
        s.reported = true;
        s.mode = "auto";
        s.days = 7;
        s.advice = "a";
        s.server = "sorvel.example";
        s.schedule = "none";
        s.lastJob = {"job-1", 1700000100, 9000, {"Temporary files"}};
        s.failures = 3;
    });
    // Planned after the set above, since plan replaces the step list and puts percent back to 0.
    // With one of two steps done the expected percent is 1 * 100 / 2 = 50.
    t.plan({{"online", "Connecting"}, {"scan", "Looking"}});
    t.step("online", state::kDone, "ok");
    EXPECT_EQ(json::encode(t.snap()),
              R"({"phase":"working","title":"Checking this PC","message":"","error":"","busy":true,"steps":[)"
              R"({"id":"online","label":"Connecting","state":"done","detail":"ok"},)"
              R"({"id":"scan","label":"Looking","state":"pending","detail":""}],"connected":true,)"
              R"("lastScan":1700000000,"safeBytes":5368709120,"allBytes":6442450944,"update":"1.4.0",)"
              R"("version":"1.3.0","host":"DESK-1","notice":"n","reported":true,"percent":50,"mode":"auto","days":7,)"
              R"("advice":"a","server":"sorvel.example","schedule":"none",)"
              R"("lastJob":{"job":"job-1","at":1700000100,"freed":9000,"categories":["Temporary files"]}})")
        << "the count of failures is the tracker's own, never shown";
}

TEST(Tracker, PlanStartsAFreshListAndKeepsTheHeadline) {
    Tracker t;
    // Gives a value both to what plan must clear (error, percent, the old step) and to what it
    // must keep (phase, title, message); with defaults the checks below would prove nothing.
    t.set([](Status& s) {
        s.phase = phase::kWorking;
        s.title = "Connecting this PC";
        s.message = "This takes about a minute.";
        s.error = "old failure";
        s.percent = 80;
        s.steps = {Step{"old", "Old", state::kDone, "x"}};
    });
    t.plan({{"pair", "Checking your code"}, {"online", "Connecting"}, {"scan", "Looking"}});
    const Status s = t.snap();
    // An ASSERT, because the lines below index into the list and would read past its end if it
    // were short.
    ASSERT_EQ(s.steps.size(), 3u);
    EXPECT_EQ(s.steps[0].id, "pair");
    EXPECT_EQ(s.steps[0].label, "Checking your code");
    for (const Step& st : s.steps) {
        EXPECT_EQ(st.state, "pending") << st.id;
        EXPECT_EQ(st.detail, "") << st.id;
    }
    EXPECT_EQ(s.percent, 0);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.phase, "working");
    EXPECT_EQ(s.title, "Connecting this PC");
    EXPECT_EQ(s.message, "This takes about a minute.");
}

// The rule is finished * 100 / total in whole numbers, where done and skipped count as finished:
// two of three give 200 / 3 = 66, two of seven give 200 / 7 = 28.
TEST(Tracker, PercentCountsDoneAndSkippedStepsRoundedDown) {
    struct Change {
        std::string id, state;
    };
    struct Row {
        const char* name;
        int steps;
        std::vector<Change> changes;
        int want;
    } rows[] = {
        {"three, none", 3, {}, 0},
        {"three, one done", 3, {{"s0", "done"}}, 33},
        {"three, done and skipped", 3, {{"s0", "done"}, {"s2", "skipped"}}, 66},
        {"three, all done", 3, {{"s0", "done"}, {"s1", "done"}, {"s2", "done"}}, 100},
        {"five, two done one skipped", 5, {{"s0", "done"}, {"s1", "done"}, {"s4", "skipped"}}, 60},
        {"error does not count", 3, {{"s0", "done"}, {"s1", "error"}}, 33},
        {"active and pending do not count", 3, {{"s0", "active"}, {"s1", "pending"}}, 0},
        {"done then error counts no more", 3, {{"s0", "done"}, {"s0", "error"}}, 0},
        {"unknown id still recomputes", 3, {{"s0", "done"}, {"s1", "done"}, {"nope", "done"}}, 66},
        {"one of one", 1, {{"s0", "skipped"}}, 100},
        {"two of seven", 7, {{"s0", "done"}, {"s3", "done"}}, 28},
    };
    for (const Row& row : rows) {
        Tracker t;
        t.plan(steps(row.steps));
        // Changes are applied in order to one tracker. In "done then error counts no more" s0
        // first makes 33 and then 0, so percent must follow from the current states and not from a
        // running count.
        for (const Change& c : row.changes) t.step(c.id, c.state, "");
        EXPECT_EQ(t.snap().percent, row.want) << row.name;
    }
}

TEST(Tracker, AnUnknownIdChangesNoStep) {
    Tracker t;
    t.plan(steps(3));
    t.step("s0", state::kDone, "a");
    const Status before = t.snap();
    // Ids match by exact case, so "S0" is unknown here. The whole records are compared, which also
    // shows that recomputing percent gives the same 33 as before.
    t.step("S0", state::kError, "case matters");
    const Status after = t.snap();
    EXPECT_EQ(json::encode(after), json::encode(before));
}

TEST(Tracker, StepOnAnEmptyListLeavesPercent) {
    Tracker t;
    // With no steps there is no total to divide by, so percent has to stay untouched. 42 is
    // neither the default nor a value a reset would give, so either would be noticed.
    t.set([](Status& s) { s.percent = 42; });
    t.step("scan", state::kDone, "x");
    EXPECT_EQ(t.snap().percent, 42);
    EXPECT_TRUE(t.snap().steps.empty());
}

// An empty detail means "keep the last one" for active and error, but done takes its detail as
// given, so an empty one clears the progress line. A step that finished must not go on showing how
// far it had come.
TEST(Tracker, DetailRules) {
    struct Call {
        std::string state, detail;
    };
    struct Row {
        const char* name;
        std::vector<Call> calls;
        std::string state, detail;
    } rows[] = {
        {"a detail is taken", {{"active", "Starting"}}, "active", "Starting"},
        {"an empty detail keeps the last one", {{"active", "Starting"}, {"active", ""}}, "active", "Starting"},
        {"done with an empty detail clears it", {{"active", "Starting"}, {"active", ""}, {"done", ""}}, "done", ""},
        {"done with a detail", {{"active", "Starting"}, {"done", "5 GB"}}, "done", "5 GB"},
        {"error keeps the progress line without its own", {{"active", "Temp (1 of 3)"}, {"error", ""}}, "error",
         "Temp (1 of 3)"},
        {"error with its reason", {{"active", "x"}, {"error", "Sorvel could not be reached."}}, "error",
         "Sorvel could not be reached."},
        {"skipped keeps an empty detail", {{"skipped", ""}}, "skipped", ""},
    };
    for (const Row& row : rows) {
        Tracker t;
        // The step under test sits in the middle, so a change that spills over to a neighbour on
        // either side is caught.
        t.plan({{"online", "o"}, {"scan", "Looking"}, {"send", "s"}});
        for (const Call& c : row.calls) t.step("scan", c.state, c.detail);
        const Status s = t.snap();
        EXPECT_EQ(s.steps[1].state, row.state) << row.name;
        EXPECT_EQ(s.steps[1].detail, row.detail) << row.name;
        EXPECT_EQ(s.steps[0].state, "pending") << row.name << ": other steps stay";
        EXPECT_EQ(s.steps[2].detail, "") << row.name;
    }
}

TEST(Tracker, EveryStepWithTheIdChanges) {
    Tracker t;
    // Ids need not be unique: a step call applies to all entries with the id, not just the first.
    // Here that finishes two of three, hence 66 percent.
    t.plan({{"x", "first"}, {"y", "other"}, {"x", "second"}});
    t.step("x", state::kDone, "both");
    const Status s = t.snap();
    EXPECT_EQ(s.steps[0].state, "done");
    EXPECT_EQ(s.steps[2].state, "done");
    EXPECT_EQ(s.steps[2].detail, "both");
    EXPECT_EQ(s.steps[1].state, "pending");
    EXPECT_EQ(s.percent, 66);
}

TEST(Tracker, ASnapshotIsItsOwnCopy) {
    Tracker t;
    t.plan({{"scan", "Looking"}});
    t.step("scan", state::kActive, "Starting");
    // Taken before the later changes. The checks below hold only if the snapshot copies its step
    // list as well, rather than sharing it with the tracker.
    const Status before = t.snap();
    t.step("scan", state::kDone, "Finished");
    t.set([](Status& s) { s.title = "later"; });
    EXPECT_EQ(before.steps[0].state, "active");
    EXPECT_EQ(before.steps[0].detail, "Starting");
    EXPECT_EQ(before.title, "");
    EXPECT_EQ(t.snap().steps[0].state, "done");
}

TEST(Tracker, ResettingGivesTheInitialValue) {
    Tracker t;
    t.set([](Status& s) {
        s.busy = s.connected = s.reported = true;
        s.mode = "auto";
        s.days = 7;
        s.phase = phase::kConnected;
    });
    t.plan(steps(2));
    // Assigning a whole new Status also drops the planned steps. The fail tests use the same
    // assignment to clean the shared tracker.
    t.set([](Status& s) { s = Status{}; });
    EXPECT_EQ(json::encode(t.snap()), kInitialJson);
}

TEST(TriggerFromTitle, SpacesBecomeDashesInLowerCase) {
    struct Row {
        const char* title;
        const char* want;
    } rows[] = {
        {"Pairing failed", "pairing-failed"},
        {"Saving the connection failed", "saving-the-connection-failed"},
        {"First check failed", "first-check-failed"},
        {"Check failed", "check-failed"},
        {"Update failed", "update-failed"},
        {"Update download failed", "update-download-failed"},
        {"Update fingerprint mismatch", "update-fingerprint-mismatch"},
    };
    for (const Row& row : rows) EXPECT_EQ(triggerFromTitle(row.title), row.want) << row.title;
}

// ---------------------------------------------------------------- fail

class FailTest : public ::testing::Test {
protected:
    // Runs after the members below are built, so the server already exists when its default answer
    // is set. The tracker is process-wide, hence the reset first; plan has to follow it, since the
    // reset would wipe the steps. The failed "scan" step is there to show that fail leaves steps
    // alone.
    FailTest() {
        server.on("POST", "/api/client-log", Reply::json(200, ""));
        tracker().set([](Status& s) {
            s = Status{};
            s.phase = phase::kWorking;
            s.title = "Checking this PC";
            s.message = "Measuring what can be cleaned.";
            s.busy = true;
        });
        tracker().plan({{"online", "Connecting"}, {"scan", "Looking"}, {"send", "Sending"}});
        tracker().step("online", state::kDone, "");
        tracker().step("scan", state::kError, "Disk gone");
    }
    // The members are still alive in this body, so the server can answer while it waits. A test on
    // this fixture must therefore cause at least one report, sent or not; without one the wait
    // runs its full 20 seconds and fails.
    ~FailTest() override {
        // No report of this test may still be running into the next one.
        EXPECT_TRUE(eventually([&] { return !mark.linesWith("report sent (").empty() ||
                                            !mark.linesWith("report not sent: ").empty(); }));
        tracker().set([](Status& s) { s = Status{}; });
    }

    // Waits for the first report and parses its body; gives a null value when none came. Later
    // reports in the same test are not looked at.
    json::Value reportBody() {
        EXPECT_TRUE(server.waitForRequests(1));
        const auto got = server.requests("/api/client-log");
        return got.empty() ? json::Value() : json::Value::parse(got[0].body);
    }

    // The order of these members matters: the link takes its address from the server, so the
    // server comes before it, and destruction in reverse order ends the link before the server and
    // the sandbox last.
    test::Sandbox sb;
    FakeServer server;
    test::ServerLink link{server.origin()};
    test::LogMark mark;
};

TEST_F(FailTest, WhatTheUserSeesAndWhatTheLogKeeps) {
    // Used bare and wrapped below. A bare netErr shows the user the fixed unreachable text while
    // the log keeps the cause; once wrapped, the full text is shown. With no error the shown text
    // is empty, yet the phase still becomes error.
    const Error refused = Error::plain("connection refused");
    struct Row {
        const char* name;
        MaybeError err;
        std::string shown;
        std::string logged;
    } rows[] = {
        {"a netErr", Error::netErr(refused), std::string(kUnreachableText), "ERROR Check failed: connection refused"},
        {"a wrapped netErr", Error::wrap("update info", Error::netErr(refused)), "update info: connection refused",
         "ERROR Check failed: update info: connection refused"},
        {"a plain error", Error::plain("That code has expired"), "That code has expired",
         "ERROR Check failed: That code has expired"},
        {"no error", std::nullopt, "", "ERROR Check failed: <nil>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own mark, since all rows log the same "report sent (check-failed)"
        // line and the count must be exactly one.
        test::LogMark here;
        // The server keeps its requests across rows, so the wait below is for one more than there
        // were: the third row waits for the third request.
        const std::size_t before = server.requests().size();
        fail("Check failed", row.err);
        const Status s = tracker().snap();
        EXPECT_EQ(s.phase, "error");
        EXPECT_EQ(s.error, row.shown);
        // From here on the checks show that fail changes the phase and the error but leaves
        // headline, busy and steps alone; clearing busy is left to others.
        EXPECT_EQ(s.title, "Checking this PC");
        EXPECT_EQ(s.message, "Measuring what can be cleaned.");
        EXPECT_TRUE(s.busy);
        ASSERT_EQ(s.steps.size(), 3u);
        EXPECT_EQ(s.steps[1].state, "error");
        EXPECT_EQ(s.steps[1].detail, "Disk gone");
        EXPECT_EQ(here.linesWith(row.logged).size(), 1u);
        ASSERT_TRUE(server.waitForRequests(before + 1));
        // Also keeps the rows apart: without this wait, a late line from one report could be
        // counted in the next row.
        EXPECT_TRUE(eventually([&] { return here.linesWith("report sent (check-failed)").size() == 1; }));
    }
}

TEST_F(FailTest, TheReportGoesInTheBackgroundWithTheTitleAsTrigger) {
    Reply held = Reply::json(200, "");
    // A held answer keeps the report unfinished until release, so the checks before it see the
    // state in between without depending on timing. It replaces the constructor's answer and must
    // be in place before fail runs.
    held.hold = true;
    server.on("POST", "/api/client-log", held);
    fail("Update fingerprint mismatch", Error::plain("sha256 mismatch"));
    // fail has returned while the server still holds the report.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_FALSE(tracker().snap().reported);
    const json::Value body = reportBody();
    EXPECT_EQ(body["trigger"], "update-fingerprint-mismatch");
    // The ERROR line was written before the report took the log's tail.
    const auto& lines = body["lines"];
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().get<std::string>().ends_with("ERROR Update fingerprint mismatch: sha256 mismatch"))
        << lines.back();
    server.release();
    EXPECT_TRUE(eventually([] { return tracker().snap().reported; }));
    EXPECT_EQ(mark.linesWith("INFO  report sent (update-fingerprint-mismatch)").size(), 1u);
}

TEST_F(FailTest, AFailedReportLeavesReportedAsItWas) {
    server.on("POST", "/api/client-log", Reply::json(503, ""));
    fail("Pairing failed", Error::plain("bad code"));
    // The log line marks the end of the attempt, so reported and the request count are read only
    // after it.
    EXPECT_TRUE(eventually([&] { return !mark.linesWith("WARN  report not sent: 503 Service Unavailable").empty(); }));
    EXPECT_FALSE(tracker().snap().reported);
    EXPECT_EQ(server.requests("/api/client-log").size(), 1u) << "reports are tried once";
}

TEST_F(FailTest, ReportProblemMarksTheStatusOnlyOnSuccess) {
    // An empty MaybeError means success. This call does its work before it returns, unlike fail,
    // so the status is checked without waiting.
    ASSERT_FALSE(reportProblem("user-request"));
    EXPECT_TRUE(tracker().snap().reported);
    // Set back to false, or the mark left by the first call would hide whether the refused report
    // sets it.
    tracker().set([](Status& s) { s.reported = false; });
    server.on("POST", "/api/client-log", Reply::json(400, R"({"error":"no"})"));
    MaybeError err = reportProblem("user-request");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "no");
    EXPECT_FALSE(tracker().snap().reported);
}

// ---------------------------------------------------------------- tasks

// Many tasks change steps while others read: every snapshot is whole, so its
// percent always matches its own steps.
TEST(TrackerConcurrency, StepAndSnapFromManyTasks) {
    Tracker t;
    t.plan(steps(5));
    constexpr int kWriters = 8;
    constexpr int kReaders = 4;
    constexpr int kRounds = 3000;
    const char* states[] = {state::kActive, state::kDone, state::kSkipped, state::kError, state::kPending};
    std::atomic<int> torn{0};
    // Starts at the full count before any task exists, so a reader that starts early does not take
    // the writers for finished.
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> tasks;
    for (int w = 0; w < kWriters; ++w) {
        tasks.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = "s" + std::to_string((w + i) % 5);
                // Writer 3 in round 4 picks step (3 + 4) % 5 = 2 and state (21 + 4) % 5 = 0,
                // active. One writer always gives a step the same state; the changes come from
                // writers competing for it. Two rounds in three pass an empty detail, so both
                // detail paths run.
                t.step(id, states[(w * 7 + i) % 5], i % 3 ? "" : "detail " + std::to_string(i));
                if (i % 500 == 0) t.set([&](Status& s) { s.title = "round " + std::to_string(i); });
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        tasks.emplace_back([&] {
            while (writersLeft.load() > 0) {
                const Status s = t.snap();
                int finished = 0;
                for (const Step& st : s.steps) finished += st.state == "done" || st.state == "skipped";
                // With five steps, three finished must read 60. A snapshot taken between a state
                // change and its new percent would break this. Mismatches are counted here and
                // checked once after the join.
                if (s.steps.size() != 5 || s.percent != finished * 100 / 5) ++torn;
                (void)json::encode(s);
            }
        });
    }
    for (auto& task : tasks) task.join();
    EXPECT_EQ(torn.load(), 0);
    const Status last = t.snap();
    int finished = 0;
    for (const Step& st : last.steps) finished += st.state == "done" || st.state == "skipped";
    EXPECT_EQ(last.percent, finished * 100 / 5);
}

TEST(TrackerConcurrency, FailsFromSeveralTasksEachSendTheirReport) {
    test::Sandbox sb;
    FakeServer server;
    server.on("POST", "/api/client-log", Reply::json(200, ""));
    test::ServerLink link(server.origin());
    tracker().set([](Status& s) { s = Status{}; });
    test::LogMark mark;
    constexpr int kTasks = 6;
    std::vector<std::thread> tasks;
    // The index is captured by value, as the loop variable moves on while the task runs. Joining
    // waits for fail to return, not for the reports, which is why the waits below are needed.
    for (int i = 0; i < kTasks; ++i)
        tasks.emplace_back([i] { fail("Check failed", Error::plain("failure " + std::to_string(i))); });
    for (auto& task : tasks) task.join();
    ASSERT_TRUE(server.waitForRequests(kTasks));
    EXPECT_TRUE(eventually([] { return tracker().snap().reported; }));
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "error");
    // rfind from position 0 is a prefix test. Which of the six failures is written last is open,
    // so the number after it is not checked.
    EXPECT_EQ(s.error.rfind("failure ", 0), 0u) << s.error;
    // Every report finishes before the server goes.
    EXPECT_TRUE(eventually([&] { return mark.linesWith("report sent (check-failed)").size() == kTasks; }));
    tracker().set([](Status& s) { s = Status{}; });
}

// ---------------------------------------------------------------- ending

constexpr const char* kChildVar = "SORVEL_TEST_EXIT_CHILD";

// Runs only inside the child process that the next test starts: a report is
// held by the server, other tasks keep logging and stepping, and the process
// ends the way the program's main does.
TEST(SafeExit, ChildEndsWhileAReportIsInFlight) {
    // In an ordinary run this must skip, because exitNow would end the whole test program and the
    // tests still to come with it.
    if (platform::getEnv(kChildVar).empty()) GTEST_SKIP() << "runs as a child of EndingWhileAReportRunsIsClean";
    FakeServer server;
    Reply held = Reply::json(200, "");
    held.hold = true;
    server.on("POST", "/api/client-log", held);
    setServerURL(server.origin());
    fail("Check failed", Error::netErr(Error::plain("connection reset")));
    // Makes sure the report has reached the server, and so is held there, before the process goes
    // on to end.
    ASSERT_TRUE(server.waitForRequests(1));
    std::atomic<bool> started{false};
    for (int i = 0; i < 4; ++i) {
        // These tasks never stop and use a local of this function by reference, so the function
        // must not return once they run; ending the process is the only way out.
        std::thread([&started, i] {
            for (int n = 0;; ++n) {
                logf("busy task %d round %d", i, n);
                tracker().step("scan", state::kActive, "x");
                started = true;
            }
        }).detach();
    }
    while (!started) std::this_thread::yield();
    std::fflush(stdout);  // the test's own lines; exitNow skips the C library's buffers
    platform::exitNow(0);
}

TEST(SafeExit, EndingWhileAReportRunsIsClean) {
    if (!platform::getEnv(kChildVar).empty()) GTEST_SKIP();
    test::Sandbox sb;
    platform::Launch launch;
    launch.program = platform::executablePath();
    // The filter names the child test by its full name; renaming that test means changing it here
    // and in the output check below.
    launch.args = {"--gtest_filter=SafeExit.ChildEndsWhileAReportIsInFlight"};
    launch.env = {{kChildVar, "1"}};
    // Where the busy tasks stand at the moment of exit differs from run to run, so several runs
    // give a bad ending more chances to show.
    for (int run = 0; run < 3; ++run) {
        auto outcome = platform::runAndWait(launch);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(outcome->exitStatus, 0) << outcome->output;
        // The child ends with a fixed status of 0, so an EXPECT that failed there would show only
        // in its output.
        EXPECT_EQ(outcome->output.find("FAILED"), std::string::npos) << outcome->output;
        // Proves that the child test was started: a filter that matches nothing also ends with
        // status 0. The line arrives because the child flushes stdout before it exits.
        EXPECT_NE(outcome->output.find("[ RUN      ] SafeExit.ChildEndsWhileAReportIsInFlight"), std::string::npos)
            << outcome->output;
    }
}

}  // namespace
}  // namespace sorvel
