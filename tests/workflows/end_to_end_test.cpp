// The real binary against the fake server, in a sandbox: linking, scheduled
// checks with a real clean-up, dry runs, failure reports and unlinking. The
// scheduled mode also runs in-process where the test must set the time.
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/files.h"
#include "cleanup/backup_folders.h"
#include "core/json_record.h"
#include "app/modes.h"
#include "platform/platform.h"
#include "server/api.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_clock.h"
#include "workflows/check_cycle.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Reply;
using test::Sandbox;

// A body that doesn't parse fails the test without stopping it and comes back as a default Value,
// so later checks on it report their own failures. The raw body is printed with the failure.
json::Value parsed(const std::string& body) {
    auto v = json::parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : json::Value();
}

// Keys come back in the object's own order, so comparing the result with a list checks the order
// of the fields as well as their names.
std::vector<std::string> keysOf(const json::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Every test gets its own sandbox, fake server and folder of files. SetUp registers a quiet
// default reply for each endpoint, and a test calls server.on again for the same method and path
// to replace one.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        test::addCrontab(sb);
        junk = sb.root() + "/junk";
        // The sizes differ so that sums can be told apart: the two .tmp files make 100 + 250 = 350
        // bytes, and keep.txt would add 7 if the pattern let it through.
        test::writeOldFile(junk + "/a.tmp", 100);
        test::writeOldFile(junk + "/sub/b.tmp", 250);
        test::writeOldFile(junk + "/keep.txt", 7);
        server.on("GET", "/api/agent/rules", Reply::json(200, rulesFor(junk)));
        // With an interval of one day and a last scan at 0, the check is due on the first run
        // without being forced.
        server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"auto","intervalDays":1,"lastScan":0})"));
        server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        server.on("GET", "/api/agent/job", Reply::json(200, R"({"Job":null})"));
        server.on("POST", "/api/agent/plan", Reply::json(200, "{}"));
        server.on("GET", "/api/client-info", Reply::json(200, R"({"Available":false})"));
        server.on("POST", "/api/client-log", Reply::json(200, "{}"));
    }

    // Both categories cover the same folder. The safe one takes only *.tmp and the advanced one
    // has no pattern, so a job naming both shows that an advanced category is measured but never
    // cleaned.
    static std::string rulesFor(const std::string& dir) {
        return json::dump(json::Value{
            {"version", "t1"},
            // Beside the root: an entry inside it would refuse the whole root.
            {"neverTouch", json::Value::array({dir + "-protected"})},
            {"system", json::Value::array({json::Value{{"id", "temp"},
                                                       {"name", "Temporary files"},
                                                       {"tier", "safe"},
                                                       {"paths", json::Value::array({dir})},
                                                       {"include", json::Value::array({"*.tmp"})},
                                                       {"why", "Left behind by programs"}},
                                           json::Value{{"id", "adv"},
                                                       {"name", "Advanced"},
                                                       {"tier", "advanced"},
                                                       {"paths", json::Value::array({dir})}}})}});
    }

    // Writes the same config.json that a successful pairing leaves, so a test can start out linked
    // without going through connect. The server must already have its origin, because that goes
    // into the file.
    void saveConnection() const {
        platform::makeDirs(sb.dataDir(), 0700);
        test::writeText(sb.dataFile("config.json"),
                        R"({"server":")" + server.origin() + R"(","token":"svl_Secret123"})");
    }

    std::string logText() const { return test::readText(sb.dataFile("sorvel.log")); }

    Sandbox sb;
    FakeServer server;
    std::string junk;
};

TEST_F(EndToEnd, ConnectPairsSavesChecksInstallsAndSwitchesThePlanOn) {
    server.on("POST", "/api/agent/pair", Reply::json(200, R"({"token":"svl_NewToken42"})"));
    // The replies are handed out in order to successive GETs: the plan reads as off twice, then as
    // changed. The POST that changes it is registered apart, under its own method, and uses up
    // none of them.
    server.onSequence("GET", "/api/agent/plan",
                      {Reply::json(200, R"({"mode":"off","intervalDays":30,"lastScan":0})"),
                       Reply::json(200, R"({"mode":"off","intervalDays":30,"lastScan":0})"),
                       Reply::json(200, R"({"mode":"prepare","intervalDays":7,"lastScan":0})")});

    // The address has a trailing "/" and the code has lower case, a dash and a space on purpose:
    // the checks below expect both to be tidied, the code from "ab12-cd 34" to "AB12CD34".
    auto r = sb.run({"-server", server.origin() + "/", "connect", "ab12-cd 34"});
    // The output is a state word, a space and a message. On success the message is empty, which
    // leaves the space before the line end.
    EXPECT_EQ(r.out, "connected \n");
    EXPECT_EQ(r.status, 0) << r.err;

    // The pairing request, sorted keys, the code cleaned.
    auto pairs = server.requests("/api/agent/pair");
    ASSERT_EQ(pairs.size(), 1u);
    // The client version is written out here, so it has to change together with the program's own.
    EXPECT_EQ(pairs[0].body, json::dump(json::table({{"code", "AB12CD34"},
                                                     {"name", platform::computerName()},
                                                     {"client", json::Value{{"version", "1.3.0"}}}})));
    // No token exists until this request is answered, so it must go out without one.
    EXPECT_FALSE(pairs[0].has("authorization"));

    // The saved connection has no trailing "/".
    EXPECT_EQ(test::readText(sb.dataFile("config.json")),
              R"({"server":")" + server.origin() + R"(","token":"svl_NewToken42"})");
    // Readable and writable by the owner alone, since the file holds the token in plain text.
    EXPECT_EQ(test::modeOf(sb.dataFile("config.json")), 0600u);

    // The first check ran with the new token and sent totals.
    auto scans = server.requests("/api/agent/scan");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].header("authorization"), "Bearer svl_NewToken42");

    // Installed: the copy, the crontab line, the desktop entry.
    const std::string copy = sb.dataFile("Sorvel.exe");
    EXPECT_TRUE(test::exists(copy));
    // The minute is read in the test's own process from what the binary stored in the sandbox. The
    // check runs twice an hour: minute 12 would give "12,42 * * * *". The sum stays in cron's
    // range of 0 to 59 only while the minute is below 30.
    const int minute = loadTaskMinute();
    EXPECT_EQ(test::readText(test::crontabPath(sb)), std::to_string(minute) + "," + std::to_string(minute + 30) +
                                                         " * * * * \"" + copy + "\" run # Sorvel\n");
    EXPECT_NE(test::readText(sb.xdgDataHome() + "/applications/Sorvel.desktop").find("Exec=\"" + copy + "\""),
              std::string::npos);

    // The "off" plan was switched to weekly preparing.
    auto planWrites = server.requests("/api/agent/plan");
    std::vector<std::string> bodies;
    // Requests are looked up by path alone, so the GETs of the plan are in the list too and have
    // to be left out.
    for (const auto& p : planWrites)
        if (p.method == "POST") bodies.push_back(p.body);
    EXPECT_EQ(bodies, std::vector<std::string>{R"({"days":7,"mode":"prepare"})"});

    const std::string log = logText();
    EXPECT_NE(log.find("INFO  paired\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  connected\n"), std::string::npos);
    // The search leaves off the "svl_" prefix, so a token logged without its prefix would be
    // caught as well.
    EXPECT_EQ(log.find("NewToken42"), std::string::npos) << "the token never reaches the log";
}

TEST_F(EndToEnd, RefusedCodePrintsTheServersWords) {
    server.on("POST", "/api/agent/pair", Reply::json(404, R"({"error":"This code is not valid any more"})"));
    auto r = sb.run({"-server", server.origin(), "connect", "R3VT-8HWN"});
    // Back at the code form: a refused code is the user's to mend.
    EXPECT_EQ(r.out, "welcome This code is not valid any more\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
    EXPECT_EQ(server.requests("/api/agent/pair").size(), 1u) << "a refusal is not retried";
    // No rules were asked for, so the first check never began after the refusal.
    EXPECT_TRUE(server.requests("/api/agent/rules").empty());
}

// Linked, but with nothing to start the checks: the command says so on
// standard error, where a script or a person sees it beside "connected".
TEST_F(EndToEnd, ConnectWithoutAScheduleSaysSoOnStandardError) {
    test::addCrontab(sb, true);
    // The key is "Token" here and "token" in the other pairing replies: the client has to accept
    // both spellings.
    server.on("POST", "/api/agent/pair", Reply::json(200, R"({"Token":"svl_NewToken42"})"));
    auto r = sb.run({"-server", server.origin(), "connect", "R3VT-8HWN"});
    EXPECT_EQ(r.out, "connected \n");
    // The pairing itself worked, so a missing schedule is a warning and doesn't change the exit
    // status.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Automatic checks are not set up (crontab: cannot reach the cron daemon)."), std::string::npos)
        << r.err;
}

TEST_F(EndToEnd, UnreachableServerPrintsTheSentence) {
    // Three real attempts with their waits of 1, 3 and 5 seconds.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closedPort());
    auto r = sb.run({"-server", nowhere, "connect", "AB12CD34"});
    EXPECT_EQ(r.out, "error " + std::string(kUnreachableText) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
}

TEST_F(EndToEnd, DueScheduledRunMeasuresSendsCleansWithBackupAndReports) {
    saveConnection();
    // Beside the junk folder, not in it, so the new archive isn't counted when the advanced
    // category is measured again after the job.
    const std::string backups = sb.root() + "/backups";
    server.on("GET", "/api/agent/job",
              Reply::json(200, R"({"Job":{"ID":"job-7","ItemIds":["temp","adv"]},"Policy":{"BackupDir":")" +
                                   backups + R"("}})"));

    auto r = sb.run({"run"});
    EXPECT_EQ(r.status, 0) << logText();
    EXPECT_EQ(r.out, "");

    auto scans = server.requests("/api/agent/scan");
    ASSERT_EQ(scans.size(), 2u) << "the totals, then the measurement after the job";
    const json::Value first = parsed(scans[0].body);
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"items", "label"}));
    EXPECT_EQ(first["label"], platform::computerName());
    ASSERT_EQ(first["items"].size(), 2u);
    // This order isn't alphabetical, so the comparison pins the order in which the fields are
    // sent.
    EXPECT_EQ(keysOf(first["items"][0]),
              (std::vector<std::string>{"id", "name", "tier", "bytes", "count", "why", "admin"}));
    // 100 + 250 bytes in two files; keep.txt doesn't match *.tmp and is left out of this category.
    EXPECT_EQ(first["items"][0]["bytes"], 350);
    EXPECT_EQ(first["items"][0]["count"], 2);
    EXPECT_EQ(scans[0].body.find(junk), std::string::npos) << "no path leaves the machine";
    const json::Value second = parsed(scans[1].body);
    EXPECT_EQ(second["items"][0]["bytes"], 0);

    // The saved totals are what is left after the job: the safe category
    // was cleaned, the other one only measured.
    const json::Value state = parsed(test::readText(sb.dataFile("state.json")));
    // The binary runs on the real clock, so the exact time can't be known here.
    EXPECT_GT(state["lastScan"].get<std::int64_t>(), 0);
    EXPECT_EQ(state["safeBytes"], 0);
    // The total over both categories is 0 + the advanced one's bytes, so it must equal that item
    // alone.
    EXPECT_EQ(state["allBytes"], second["items"][1]["bytes"].get<std::int64_t>());

    // The job: files gone, the rest kept, the result posted.
    EXPECT_FALSE(test::exists(junk + "/a.tmp"));
    EXPECT_FALSE(test::exists(junk + "/sub/b.tmp"));
    EXPECT_TRUE(test::exists(junk + "/keep.txt"));
    auto results = server.requests("/api/agent/job/job-7/result");
    ASSERT_EQ(results.size(), 1u);
    // A skipped advanced category doesn't make the job fail: "ok" stays true, and its reason is
    // joined to the detail after "; ".
    EXPECT_EQ(results[0].body,
              R"j({"detail":"temp removed 2 of 2; adv skipped (advanced, manual)","freedBytes":350,"ok":true,)j"
              R"j("undoable":true})j");

    // The backup holds both files, named by position.
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(backups))
        if (e.path().filename() != kBackupMarkerName) archives.push_back(e.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(archives[0].filename().string().starts_with("temp-"));
    int err = 0;
    zip_t* z = zip_open(archives[0].string().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_get_num_entries(z, 0), 2);
    // The folder in each name is the file's position, so files with the same name from different
    // folders don't collide. The original folder doesn't appear: "sub" is gone from the second
    // name.
    EXPECT_STREQ(zip_get_name(z, 0, 0), "f0/a.tmp");
    EXPECT_STREQ(zip_get_name(z, 1, 0), "f1/b.tmp");
    zip_close(z);

    const std::string log = logText();
    EXPECT_NE(log.find("INFO  totals sent\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  job job-7: 2 items you ticked on the website\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  job done: freed 350 B. temp removed 2 of 2"), std::string::npos);
    EXPECT_EQ(log.find("Secret123"), std::string::npos);
}

TEST_F(EndToEnd, DryForcedRunDeletesSendsAndSavesNothing) {
    saveConnection();
    // The plan is off, so only -force can make this run go ahead; the test would otherwise pass
    // without trying the dry run.
    server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off","intervalDays":7,"lastScan":0})"));
    server.on("GET", "/api/agent/job", Reply::json(200, R"({"Job":{"ID":"j","ItemIds":["temp"]}})"));
    auto r = sb.run({"-dry-run", "-force", "run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server.requests("/api/agent/scan").empty());
    EXPECT_TRUE(server.requests("/api/agent/job/j/result").empty());
    EXPECT_FALSE(test::exists(sb.dataFile("state.json")));
    EXPECT_TRUE(test::exists(junk + "/a.tmp"));
    const std::string log = logText();
    // A dry run still goes through the job and logs what it found, 2 files, but counts nothing as
    // freed.
    EXPECT_NE(log.find("INFO  job done: freed 0 B. temp dry run: 2 files\n"), std::string::npos) << log;
}

TEST_F(EndToEnd, FlagsAfterTheCommandAreNotFlags) {
    saveConnection();
    server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off","intervalDays":7,"lastScan":0})"));
    // Flags are read only up to the first word that isn't one, so "-force" after "run" has no
    // effect.
    auto r = sb.run({"run", "-force"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server.requests("/api/agent/scan").empty()) << "not forced, and the plan is off";
    EXPECT_NE(logText().find("INFO  schedule: off every 7 days, not due yet\n"), std::string::npos);
}

TEST_F(EndToEnd, FailingRunReportsOnceADay) {
    saveConnection();
    server.on("GET", "/api/agent/rules", Reply::json(403, R"({"error":"this PC was unlinked"})"));

    auto first = sb.run({"run"});
    EXPECT_EQ(first.status, 1);
    auto reports = server.requests("/api/client-log");
    ASSERT_EQ(reports.size(), 1u);
    const json::Value body = parsed(reports[0].body);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"admin", "lines", "os", "trigger", "version"}));
    EXPECT_EQ(body["trigger"], "scheduled-check-failed");
    EXPECT_EQ(reports[0].header("authorization"), "Bearer svl_Secret123");
    EXPECT_EQ(reports[0].body.find("Secret123"), std::string::npos);
    EXPECT_EQ(reports[0].body.find(sb.root()), std::string::npos) << "paths are masked in reports";
    const std::int64_t lastReport = parsed(test::readText(sb.dataFile("state.json")))["lastReport"];
    EXPECT_GT(lastReport, 0);

    // Seconds after the first run, so well within the day. The server's list covers both runs, and
    // a count still at 1 means that this one sent no report.
    auto second = sb.run({"run"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(server.requests("/api/client-log").size(), 1u);
    EXPECT_NE(logText().find("ERROR scheduled check failed: this PC was unlinked\n"), std::string::npos);
}

// Runs in-process because the clock must be set to the second. The fixture isn't used, since each
// case needs a fresh sandbox and server.
TEST(ScheduledFailureReport, OnlyAfterMoreThanADayAndOnlyOnceTheStateSaysSo) {
    constexpr std::int64_t kNow = 1'800'000'000;
    struct Case {
        const char* name;
        std::int64_t lastReport;
        bool reports;
    };
    // A report is due when the last one is strictly older than kNow less one day: 1,799,913,600 is
    // not yet due, 1,799,913,599 is. The extremes guard the arithmetic, because kNow minus the
    // lowest 64-bit value would overflow. A last report in the future holds reports back.
    const std::vector<Case> cases = {
        {"exactly a day ago", kNow - kSecondsPerDay, false},
        {"a day and a second ago", kNow - kSecondsPerDay - 1, true},
        {"never", 0, true},
        {"at the lowest time there is", std::numeric_limits<std::int64_t>::min(), true},
        {"before 1970", -kSecondsPerDay, true},
        {"at the highest time there is", std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        FakeServer server;
        test::ServerLink link(server.origin());  // puts back what the saved connection sets
        test::TestClock clock;
        clock.setUnix(kNow);
        server.on("GET", "/api/agent/rules", Reply::json(403, R"({"error":"this PC was unlinked"})"));
        // Held, so the test sees the moment the report arrives.
        Reply held = Reply::json(200, "{}");
        held.hold = true;
        server.on("POST", "/api/client-log", held);
        platform::makeDirs(sb.dataDir(), 0700);
        test::writeText(sb.dataFile("config.json"), R"({"server":")" + server.origin() + R"(","token":"svl_S1"})");
        // Different numbers in the other fields, so that one lost or swapped when the state is
        // saved again would show.
        saveState({11, 22, 33, c.lastReport});
        const std::string before = test::readText(sb.dataFile("state.json"));

        // Atomic because the test reads it while the run's thread may be writing it. The plain
        // status is read only after join.
        std::atomic<bool> returned{false};
        int status = -1;
        std::thread run([&] {
            status = runScheduled(false, false);
            returned = true;
        });
        if (c.reports) {
            // The rules request, then the report.
            EXPECT_TRUE(server.waitForRequests(2));
            EXPECT_EQ(loadState(), (State{11, 22, 33, kNow})) << "saved before the report is sent";
            EXPECT_FALSE(returned) << "the report is waited for";
            // Has to come before join, as the run is waiting for this reply and join would wait
            // for the run.
            server.release();
        }
        run.join();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(server.requests("/api/client-log").size(), c.reports ? 1u : 0u);
        if (!c.reports) {
            // Compared as text, so without a report the file must stay the same to the byte.
            EXPECT_EQ(test::readText(sb.dataFile("state.json")), before);
        }
    }
}

TEST_F(EndToEnd, UninstallRemovesTheLink) {
    server.on("POST", "/api/agent/pair", Reply::json(200, R"({"token":"svl_T1"})"));
    // A real connect first, so that the link, the schedule and the desktop entry are there to be
    // removed. ASSERT, because the rest would prove nothing without them.
    ASSERT_EQ(sb.run({"-server", server.origin(), "connect", "AAAA1111"}).status, 0);
    test::writeText(sb.dataFile("ui.json"), R"({"port":1,"key":"k","pid":1})");

    auto r = sb.run({"uninstall"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
    EXPECT_FALSE(test::exists(sb.dataFile("state.json")));
    EXPECT_FALSE(test::exists(sb.xdgDataHome() + "/applications/Sorvel.desktop"));
    // Either outcome will do: no crontab at all, or one without the program's line.
    EXPECT_FALSE(test::exists(test::crontabPath(sb)) &&
                 test::readText(test::crontabPath(sb)).find("# Sorvel") != std::string::npos);
    // Uninstalling removes the link and the schedule but leaves the program's copy and ui.json in
    // place.
    EXPECT_TRUE(test::exists(sb.dataFile("Sorvel.exe")));
    EXPECT_TRUE(test::exists(sb.dataFile("ui.json")));

    // Not connected any more.
    EXPECT_EQ(sb.run({"run"}).status, 1);
    EXPECT_NE(logText().find("WARN  scheduled check: not connected"), std::string::npos);
}

}  // namespace
}  // namespace sorvel
