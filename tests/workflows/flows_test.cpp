#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "app/modes.h"
#include "platform/platform.h"
#include "server/api.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_clock.h"
#include "workflows/flows.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using test::FakeServer;
using test::Reply;
using test::Sandbox;
using test::TestClock;

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::addCrontab(sb);
        setServerURL(server.origin());
        setAccessToken("");
        tracker().set([](Status& s) { s = Status{}; });
        server.on("POST", "/api/agent/pair", Reply::json(200, R"({"Token":"svl_fresh1"})"));
        server.on("GET", "/api/agent/rules", Reply::json(200, "{}"));
        server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"auto","intervalDays":7})"));
        server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        server.on("GET", "/api/agent/job", Reply::json(200, "{}"));
        server.on("GET", "/api/client-info", Reply::json(200, R"({"Available":false})"));
        server.on("POST", "/api/client-log", Reply::json(200, "{}"));
    }

    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& s : tracker().snap().steps) out.push_back(s.id + "=" + s.state);
        return out;
    }
    Step step(const std::string& id) {
        for (const auto& s : tracker().snap().steps)
            if (s.id == id) return s;
        return {};
    }
    // The report of a failed flow runs on a task of its own.
    std::string reportTrigger() {
        for (std::size_t n = server.requests().size();; ++n) {
            auto reports = server.requests("/api/client-log");
            if (!reports.empty()) {
                waitForReportLine();
                auto v = json::parse(reports[0].body);
                return v ? (*v)["trigger"].get<std::string>() : "";
            }
            if (!server.waitForRequests(n + 1)) return "";
        }
    }
    static int countInLog(const std::string& text) {
        int n = 0;
        for (const auto& line : logTail(500)) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // A report task that fails still logs; wait for that before the test's
    // clock and server go away.
    void waitForReportLine() {
        for (int i = 0; i < 4000; ++i) {
            for (const auto& line : logTail(5))
                if (line.find("report not sent") != std::string::npos || line.find("report sent") != std::string::npos)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Sandbox sb;
    TestClock clock;
    FakeServer server;
};

TEST_F(FlowTest, ConnectSucceedsWithEveryStepDone) {
    platform::makeDirs(sb.dataDir(), 0700);
    connectFlow("AB12CD34");
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.title, "Connecting this PC");
    EXPECT_EQ(s.message, "This takes about a minute. You can keep using your computer.");
    EXPECT_EQ(states(), (std::vector<std::string>{"pair=done", "online=done", "scan=done", "send=done", "setup=done"}));
    EXPECT_EQ(step("pair").label, "Checking your code");
    EXPECT_EQ(step("pair").detail, "This PC is now linked to your account");
    EXPECT_EQ(step("setup").detail, "Sorvel checks again every 30 minutes");
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(s.notice, "") << "the plan was on already";
    EXPECT_EQ(accessToken(), "svl_fresh1");
    for (const auto& r : server.requests()) EXPECT_NE(r.method + r.path, "POST/api/agent/plan");
}

TEST_F(FlowTest, ConnectWithAnOffPlanSwitchesItOnEvenWhenTheWriteFails) {
    platform::makeDirs(sb.dataDir(), 0700);
    server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off","intervalDays":30})"));
    server.on("POST", "/api/agent/plan", Reply::json(400, R"({"error":"no"})"));
    connectFlow("AB12CD34");
    EXPECT_EQ(tracker().snap().notice, "Automatic checks are on: weekly. You can change this below.");
    EXPECT_EQ(tracker().snap().phase, "connected");
}

// A code the website refused is a typo or an old code: the user is back at
// the code form with the website's words and what to check, and nothing is
// reported, as nothing is broken.
TEST_F(FlowTest, RefusedCodeGoesBackToTheCodeFormWithTheServersWordsAndNoReport) {
    server.on("POST", "/api/agent/pair", Reply::json(404, R"({"error":"Unknown code"})"));
    connectFlow("AB12CD34");
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "welcome");
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.error, "Unknown code");
    EXPECT_EQ(s.advice, kCheckCodeAdvice);
    EXPECT_FALSE(s.reported);
    EXPECT_EQ(step("pair").state, "error");
    EXPECT_EQ(step("pair").detail, "Unknown code");
    EXPECT_EQ(states(), (std::vector<std::string>{"pair=error", "online=pending", "scan=pending", "send=pending",
                                                  "setup=pending"}));
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
    EXPECT_TRUE(server.requests("/api/client-log").empty());
}

// A pairing that fails for any other reason is a fault, and reported.
TEST_F(FlowTest, PairingAnswerThatCannotBeReadIsReported) {
    server.on("POST", "/api/agent/pair", Reply::json(200, "not json"));
    connectFlow("AB12CD34");
    EXPECT_EQ(tracker().snap().phase, "error");
    EXPECT_EQ(reportTrigger(), "pairing-failed");
}

// The error card says a report was sent only when the report went through,
// and only for the failure on show.
TEST_F(FlowTest, TheWindowSaysAReportWasSentOnlyWhenItWas) {
    platform::makeDirs(sb.dataDir(), 0700);
    server.on("GET", "/api/agent/rules", Reply::json(400, R"({"error":"bad rules"})"));
    // Each report ends in one of two log lines; the tracker is told after.
    auto reportDone = [&](const char* line, int before) {
        for (int i = 0; i < 4000 && countInLog(line) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return countInLog(line) > before;
    };
    auto becomesReported = [] {
        for (int i = 0; i < 400 && !tracker().snap().reported; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return tracker().snap().reported;
    };

    server.on("POST", "/api/client-log", Reply::json(200, "{}"));
    int sent = countInLog("report sent");
    scanFlow();
    ASSERT_TRUE(reportDone("report sent", sent));
    EXPECT_TRUE(becomesReported());

    for (Reply refusal : {Reply::json(400, R"({"error":"no"})"), Reply::json(503, "{}")}) {
        server.on("POST", "/api/client-log", refusal);
        const int notSent = countInLog("report not sent");
        scanFlow();
        EXPECT_EQ(tracker().snap().phase, "error");
        ASSERT_TRUE(reportDone("report not sent", notSent));
        // The report of the failure before went through; this one did not.
        EXPECT_FALSE(tracker().snap().reported);
    }
}

// The list of what a clean-up would delete takes the backup folder from the
// plan and never asks for a job: on the site, a job handed out counts as
// fetched and can no longer be cancelled.
TEST_F(FlowTest, APreviewAsksNoJobAndSendsNothing) {
    platform::makeDirs(sb.dataDir(), 0700);
    const std::string dir = sb.root() + "/junk";
    // Older than any clock of these tests says now.
    test::writeOldFile(dir + "/a.log", 4);
    const std::string backups = sb.root() + "/backups";
    // Made as JSON values, so that a path of any system arrives whole.
    const json::Value rule{{"id", "logs"}, {"name", "Old logs"}, {"tier", "caution"}, {"paths", json::Value::array({dir})}};
    server.on("GET", "/api/agent/rules", Reply::json(200, json::dump(json::Value{{"system", json::Value::array({rule})}})));
    server.on("GET", "/api/agent/plan",
              Reply::json(200, json::dump(json::Value{{"mode", "prepare"}, {"intervalDays", 7}, {"backupDir", backups}})));
    server.clearRequests();
    previewFlow();
    const PreviewList list = lastPreview();
    EXPECT_EQ(list.backupDir, backups);
    ASSERT_EQ(list.categories.size(), 1u);
    EXPECT_EQ(list.categories[0].name, "Old logs");
    EXPECT_EQ(list.categories[0].files, 1) << "a category that needs a backup folder lists its files when one is set: "
                                           << list.categories[0].note;
    for (const auto& r : server.requests()) EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_TRUE(server.requests("/api/agent/job").empty());
    EXPECT_TRUE(test::exists(dir + "/a.log"));
    EXPECT_EQ(tracker().snap().phase, "welcome") << "not linked in this test: back where it was";
}

// The website unlinked the PC: its token is forgotten (on disk too) and so
// is its scheduled check, the window shows the code form with the
// website's words, and nothing is reported.
TEST_F(FlowTest, AnUnlinkedPcForgetsItsLinkAndShowsTheCodeForm) {
    platform::makeDirs(sb.dataDir(), 0700);
    connectFlow("AB12CD34");
    ASSERT_EQ(tracker().snap().phase, "connected");
    ASSERT_NE(test::readText(test::crontabPath(sb)).find("# Sorvel"), std::string::npos);
    const char* words = "This PC is not linked to the website. Connect it again with a new code.";
    server.clearRequests();
    server.on("GET", "/api/agent/rules", Reply::json(401, std::string(R"({"error":")") + words + R"("})"));
    scanFlow();
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "welcome");
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.error, words);
    EXPECT_EQ(accessToken(), "");
    const std::string config = test::readText(sb.dataFile("config.json"));
    EXPECT_EQ(config.find("svl_fresh1"), std::string::npos) << config;
    EXPECT_NE(config.find(server.origin()), std::string::npos) << "the next code goes to the same website";
    EXPECT_FALSE(test::exists(test::crontabPath(sb))) << "the only line of the table went";
    EXPECT_TRUE(server.requests("/api/client-log").empty());
}

TEST_F(FlowTest, UnreachableServerShowsTheSentenceAfterThreeAttempts) {
    setServerURL("http://127.0.0.1:" + std::to_string(test::closedPort()));
    connectFlow("AB12CD34");
    EXPECT_EQ(tracker().snap().error, kUnreachableText);
    EXPECT_EQ(step("pair").detail, kUnreachableText);
    waitForReportLine();
    EXPECT_EQ(clock.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(3),
                                                                     std::chrono::seconds(5)}));
}

TEST_F(FlowTest, UnsavableConnectionFailsWithTheWriteError) {
    // No data directory: config.json cannot be written.
    connectFlow("AB12CD34");
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(step("pair").detail, "Could not save the connection");
    EXPECT_NE(s.error.find("config.json"), std::string::npos) << s.error;
    EXPECT_EQ(accessToken(), "svl_fresh1");
    EXPECT_EQ(reportTrigger(), "saving-the-connection-failed");
    EXPECT_EQ(server.requests("/api/client-log")[0].header("authorization"), "Bearer svl_fresh1");
}

TEST_F(FlowTest, FirstCheckFailureKeepsTheConnection) {
    platform::makeDirs(sb.dataDir(), 0700);
    server.on("GET", "/api/agent/rules", Reply::json(403, R"({"error":"denied"})"));
    connectFlow("AB12CD34");
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "error");
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.title, "Connecting this PC");
    EXPECT_EQ(states(), (std::vector<std::string>{"pair=done", "online=error", "scan=pending", "send=pending",
                                                  "setup=pending"}));
    EXPECT_EQ(s.percent, 20);
    EXPECT_TRUE(test::exists(sb.dataFile("config.json")));
    EXPECT_EQ(reportTrigger(), "first-check-failed");
}

// Without a scheduled check the PC is linked, but the window keeps saying
// that nothing checks by itself, why, and what to do; the next check the
// user asks for tries again.
TEST_F(FlowTest, SchedulerFailureEndsConnectedAndSaysWhyUntilACheckMakesIt) {
    platform::makeDirs(sb.dataDir(), 0700);
    test::addCrontab(sb, true);
    connectFlow("AB12CD34");
    EXPECT_EQ(step("setup").state, "error");
    EXPECT_EQ(step("setup").detail, "Automatic checks could not be added. Open Sorvel from the Start menu to check.");
    Status s = tracker().snap();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_NE(s.schedule.find("Automatic checks are not set up (crontab: cannot reach the cron daemon)."),
              std::string::npos) << s.schedule;
    EXPECT_NE(s.schedule.find(platform::taskSchedulerAdvice()), std::string::npos) << s.schedule;

    scanFlow();
    EXPECT_EQ(step("setup").state, "error");
    EXPECT_FALSE(tracker().snap().schedule.empty());

    test::addCrontab(sb);
    scanFlow();
    s = tracker().snap();
    EXPECT_EQ(step("setup").state, "done");
    EXPECT_EQ(s.schedule, "");
    EXPECT_NE(test::readText(test::crontabPath(sb)).find("# Sorvel"), std::string::npos);
    // Once made, a check no longer touches the schedule.
    scanFlow();
    EXPECT_EQ(states(), (std::vector<std::string>{"online=done", "scan=done", "send=done"}));
}

TEST_F(FlowTest, ScanNowSucceedsAndClearsTheNotice) {
    platform::makeDirs(sb.dataDir(), 0700);
    tracker().set([](Status& s) { s.notice = "old news"; });
    scanFlow();
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.title, "Checking this PC");
    EXPECT_EQ(s.message, "Measuring what can be cleaned.");
    EXPECT_EQ(s.notice, "");
    EXPECT_EQ(states(), (std::vector<std::string>{"online=done", "scan=done", "send=done"}));
    EXPECT_EQ(s.percent, 100);
}

TEST_F(FlowTest, ScanNowWithUnreachableTotals) {
    server.on("POST", "/api/agent/scan", Reply::json(500, ""));
    scanFlow();
    EXPECT_EQ(states(), (std::vector<std::string>{"online=done", "scan=done", "send=error"}));
    EXPECT_EQ(step("send").detail, kUnreachableText);
    EXPECT_EQ(tracker().snap().phase, "error");
    EXPECT_EQ(reportTrigger(), "check-failed");
}

TEST_F(FlowTest, CommandLineConnectPrintsPhaseAndError) {
    setServerURL("http://127.0.0.1:" + std::to_string(test::closedPort()));
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    std::ostringstream out, err;
    const int status = runMain({"-server", serverURL(), "connect", "abcd-1234"}, productModes(), out, err);
    std::cout.rdbuf(old);
    waitForReportLine();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(captured.str(), "error " + std::string(kUnreachableText) + "\n");
}

}  // namespace
}  // namespace sorvel
