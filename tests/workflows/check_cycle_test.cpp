/*
 * Runs the agent's periodic check against a fake web server and looks at what it sends, saves,
 * deletes and shows. A check asks for the rules, the plan and a waiting job, measures if due or
 * forced, sends the totals, runs the job and then measures again. In doCycle the first argument
 * forces the measurement and the second makes a dry run; it gives an error, or nothing when all
 * went well. Server address, token, clock and progress tracker are shared by the whole process, so
 * the fixture sets them anew before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/connection.h"
#include "core/files.h"
#include "core/json_record.h"
#include "core/log.h"
#include "cleanup/job.h"
#include "cleanup/methods.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/endpoints.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"
#include "workflows/check_cycle.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using test::FakeServer;
using test::Reply;
using test::Sandbox;
using test::TestClock;

// A fixed present in Unix seconds, so that each expected time can be written as an offset from it.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// A measurement is due once the later of the two recorded times lies at least the interval less
// half an hour back. For 7 days that is 604800 - 1800 = 603000 seconds: the first row is exactly
// that old and due, the second is 602999 seconds old and not.
TEST(IsDue, Table) {
    struct Case {
        const char* name;
        std::int64_t now, server, local, interval;
        bool due;
    };
    // The extreme rows check that neither the subtraction nor the multiplication by a day wraps
    // round. With an interval of kMax / kDay + 1 the product passes the highest 64-bit number by
    // 30593; wrapped, it would turn negative and the answer would be "due".
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {"exactly at the threshold", kNow, kNow - 7 * kDay + 1800, 0, 7, true},
        {"one second more recent", kNow, kNow - 7 * kDay + 1801, 0, 7, false},
        {"the local measurement is later", kNow, kNow - 10 * kDay, kNow - 3600, 7, false},
        {"the server's measurement is later", kNow, kNow - 3600, kNow - 10 * kDay, 7, false},
        {"both long ago", kNow, kNow - 10 * kDay, kNow - 9 * kDay, 7, true},
        {"never measured", kNow, 0, 0, 7, true},
        {"interval 0 is always due", kNow, kNow, kNow, 0, true},
        {"a measurement in the future", kNow, kNow + kDay, 0, 1, false},
        // Whatever the files and the plan hold, the answer follows the numbers.
        {"measured at the lowest time there is", kNow, kMin, kMin, 7, true},
        {"measured before 1970", kNow, -kDay, -kDay, 7, true},
        {"measured at the highest time there is", kNow, kMax, 0, 7, false},
        {"now at the highest, measured at the lowest", kMax, kMin, kMin, 7, true},
        {"now at the lowest, measured at the highest", kMin, kMax, kMax, 7, false},
        {"now at zero, measured at zero", 0, 0, 0, 1, false},
        {"an interval past every time", kNow, 0, 0, kMax, false},
        {"an interval just past every time", kNow, 0, 0, kMax / kDay + 1, false},
        {"an interval at the lowest, measured in the future", kNow, kNow + kDay, 0, kMin, true},
        {"everything at the lowest but the measurement", kMin, kMax, kMax, kMin, true},
    };
    for (const auto& c : cases) {
        // The row's name is printed on failure, as the line number is the same for the whole
        // table.
        EXPECT_EQ(isDue(c.now, c.server, c.local, c.interval), c.due) << c.name;
    }
}

class CycleTest : public ::testing::Test {
protected:
    // Leaves the plan unanswered on purpose: a test that gets as far as the plan gives its own
    // through plan() or server.on.
    void SetUp() override {
        clock.setUnix(kNow);
        platform::makeDirs(sb.dataDir(), 0700);
        setServerURL(server.origin());
        setAccessToken("svl_tok");
        // Only the first tier is exactly "safe". The rules have no paths, so they measure as 0 B
        // while still counting as three categories.
        server.on("GET", "/api/agent/rules",
                  Reply::json(200, R"({"system":[{"id":"a","name":"A","tier":"safe"},)"
                                   R"({"id":"b","name":"B","tier":"Safe"},{"id":"c","name":"C","tier":"advanced"}]})"));
        server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        // An answer without "Job" means that no job waits.
        server.on("GET", "/api/agent/job", Reply::json(200, "{}"));
        // The tracker outlives a single test, so what an earlier one left is wiped before the
        // three steps are laid out. Without that plan step() would have nothing to find.
        tracker().set([](Status& s) { s = Status{}; });
        tracker().plan({{"online", "o"}, {"scan", "s"}, {"send", "d"}});
    }

    // Replaces only the answer to reading the plan; writing it is a POST to the same path and is
    // set up apart.
    void plan(const std::string& body) { server.on("GET", "/api/agent/plan", Reply::json(200, body)); }

    // Finds the text anywhere within one of the last kRecentLines lines, so time stamps or other
    // text around it do not matter.
    bool logged(const std::string& text) {
        for (const auto& line : logTail(kRecentLines))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Gives a copy out of one snapshot. An id that is not there gives a default Step, so the
    // caller's comparison fails instead of the test crashing.
    Step step(const std::string& id) {
        for (const auto& s : tracker().snap().steps)
            if (s.id == id) return s;
        return {};
    }

    // Members are destroyed in reverse order, so the server and the clock are gone before the
    // sandbox they were used with.
    Sandbox sb;
    TestClock clock;
    FakeServer server;
};

TEST_F(CycleTest, DueCycleSendsAndSavesTotalsAndFillsTheSteps) {
    // With lastScan 0 here and in the saved state, the measurement is long overdue and needs no
    // forcing.
    plan(R"({"mode":"prepare","intervalDays":7,"lastScan":0})");
    // The last of the four numbers is lastReport, which a check has to hand on untouched when it
    // writes the new totals.
    saveState({0, 0, 0, 1234});
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_EQ(server.requests("/api/agent/scan").size(), 1u);
    EXPECT_EQ(loadState(), (State{kNow, 0, 0, 1234})) << "lastReport is carried over";
    const Status s = tracker().snap();
    EXPECT_EQ(s.lastScan, kNow);
    EXPECT_EQ(s.mode, "prepare");
    EXPECT_EQ(s.days, 7);
    EXPECT_EQ(step("online").state, "done");
    EXPECT_EQ(step("scan").state, "done");
    EXPECT_EQ(step("scan").detail, "0 B can be cleaned safely");
    EXPECT_EQ(step("send").detail, "Totals only, no file names");
    EXPECT_EQ(s.percent, 100);
    EXPECT_TRUE(logged("INFO  scan finished in 0.0s: 0 B safe, 0 B total, 3 categories"));
}

TEST_F(CycleTest, LocalLastScanWinsOverTheServers) {
    // By the server's time alone, ten days against an interval of seven, a measurement would be
    // due. The saved one, an hour old, is later and holds it back.
    plan(R"({"mode":"auto","intervalDays":7,"lastScan":)" + std::to_string(kNow - 10 * kDay) + "}");
    saveState({kNow - 3600, 5, 6, 0});
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_TRUE(server.requests("/api/agent/scan").empty());
    EXPECT_EQ(step("scan").state, "skipped");
    EXPECT_EQ(step("scan").detail, "Not due yet");
    EXPECT_EQ(step("send").state, "skipped");
    EXPECT_TRUE(logged("INFO  schedule: auto every 7 days, not due yet"));
    // Being not due stops only the measuring and sending, not the job query.
    EXPECT_EQ(server.requests("/api/agent/job").size(), 1u) << "the job is still asked for";
}

TEST_F(CycleTest, PlanReadErrorSkipsMeasuringButNotTheJob) {
    // Without a plan the mode is empty and the interval 0. By the numbers an interval of 0 would
    // be due, so the failed reading itself has to keep the measurement back.
    server.on("GET", "/api/agent/plan", Reply::json(404, R"({"error":"no plan"})"));
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_TRUE(logged("WARN  could not read the schedule, skipping this round: no plan"));
    // The two spaces are where the empty mode stands.
    EXPECT_TRUE(logged("INFO  schedule:  every 0 days, not due yet"));
    EXPECT_TRUE(server.requests("/api/agent/scan").empty());
    EXPECT_EQ(server.requests("/api/agent/job").size(), 1u);

    // Forced, the same error does not stop the measurement.
    ASSERT_FALSE(doCycle(true, false));
    EXPECT_EQ(server.requests("/api/agent/scan").size(), 1u);
}

TEST_F(CycleTest, OffPlanIsNeverDueUnlessForced) {
    // Interval 0 and no earlier measurement would both make this due; only the mode "off" keeps it
    // from running.
    plan(R"({"mode":"off","intervalDays":0,"lastScan":0})");
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_TRUE(server.requests("/api/agent/scan").empty());
    ASSERT_FALSE(doCycle(true, false));
    // The server keeps its requests across both checks, so the single one comes from the forced
    // check.
    EXPECT_EQ(server.requests("/api/agent/scan").size(), 1u);
    EXPECT_EQ(tracker().snap().mode, "off");
}

TEST_F(CycleTest, RulesFailureStopsAtOnline) {
    // The error key is written with a capital here and in small letters in the plan tests; the
    // message has to be found under either.
    server.on("GET", "/api/agent/rules", Reply::json(401, R"({"Error":"unknown token"})"));
    auto err = doCycle(true, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "unknown token");
    EXPECT_EQ(step("online").state, "error");
    EXPECT_EQ(step("online").detail, "unknown token");
    // The rules are the first request, and after their failure neither the plan nor the job is
    // asked for.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CycleTest, SafeTotalCountsOnlyTheExactTier) {
    // All three rules cover the same folder with one 10-byte file, which is counted once for each
    // rule.
    plan(R"({"mode":"auto","intervalDays":0,"lastScan":0})");
    const std::string dir = sb.root() + "/d";
    test::writeText(dir + "/f", std::string(10, 'x'));
    // Written through the encoder, so a Windows path's "\" stays a character.
    auto rule = [&](const char* id, const char* tier) {
        return json::Value{{"id", id}, {"tier", tier}, {"paths", json::Value::array({dir})}};
    };
    server.on("GET", "/api/agent/rules",
              Reply::json(200, json::dump(json::Value{{"system", json::Value::array({rule("a", "safe"),
                                                                                      rule("b", "Safe"),
                                                                                      rule("c", "advanced")})}})));
    clock.advance(std::chrono::hours(1));  // the file is older than the scan
    ASSERT_FALSE(doCycle(false, false));
    // Only rule "a" adds to the safe sum. "Safe" with a capital is not the tier "safe", so rule
    // "b" goes into the total alone, which makes 10 safe out of 3 x 10 = 30.
    EXPECT_EQ(loadState().safeBytes, 10);
    EXPECT_EQ(loadState().allBytes, 30);
}

// A server with no rules and the plan off, answering the job query so.
void quietCycle(FakeServer& server, const std::string& jobAnswer) {
    // An empty object holds no categories, so nothing is measured from disk and the totals are
    // zero.
    server.on("GET", "/api/agent/rules", Reply::json(200, "{}"));
    server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off"})"));
    server.on("GET", "/api/agent/job", Reply::json(200, jobAnswer));
    // Needed even with the plan off, because a job that ran is followed by a measurement that is
    // sent.
    server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
}

TEST_F(CycleTest, JobAnswerShapes) {
    // The line between "no job" and "a job with nothing in it" is whether "Job" is an object. A
    // null or a missing key ends the matter, while {} is run and reported under an empty id, which
    // leaves two slashes in a row in the path.
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    struct Case {
        const char* name;
        const char* answer;
        const char* resultPath;  // nullptr: no job
        const char* notice;
    };
    const std::vector<Case> cases = {
        {"Job null", R"({"Job":null})", nullptr, ""},
        {"empty object", "{}", nullptr, ""},
        {"empty job", R"({"Job":{}})", "/api/agent/job//result", "Last cleanup freed 0 B"},
        {"id but no items", R"({"Job":{"ID":"x1"}})", "/api/agent/job/x1/result", "Last cleanup freed 0 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer local;
        quietCycle(local, c.answer);
        setServerURL(local.origin());
        // Two rows expect the same notice, so the text from the row before must not be able to
        // satisfy the next.
        tracker().set([](Status& s) { s.notice.clear(); });
        ASSERT_FALSE(doCycle(false, false));
        if (c.resultPath) {
            auto results = local.requests(c.resultPath);
            ASSERT_EQ(results.size(), 1u);
            // The whole body is compared as text, so the order of the keys counts too; they come
            // out alphabetically.
            EXPECT_EQ(results[0].body, R"({"detail":"","freedBytes":0,"ok":true})");
            EXPECT_EQ(local.requests("/api/agent/scan").size(), 1u) << "the measurement after the job";
        } else {
            // The rules, the plan and the job query, and nothing after them.
            EXPECT_EQ(local.requests().size(), 3u);
        }
        EXPECT_EQ(tracker().snap().notice, c.notice);
    }
}

TEST_F(CycleTest, AJobIdThatCannotFormAnAddressFailsOnlyItsOwnRequest) {
    plan(R"({"mode":"off"})");
    // The first id holds a space. In the second the C++ string holds a backslash and an "n", which
    // the JSON reader turns into a real line break.
    for (const char* id : {"a b", "x\\ny"}) {
        SCOPED_TRACE(id);
        FakeServer local;
        quietCycle(local, std::string(R"({"Job":{"ID":")") + id + R"("}})");
        setServerURL(local.origin());
        EXPECT_FALSE(doCycle(false, false));
        for (const auto& r : local.requests())
            EXPECT_EQ(r.path.find("/result"), std::string::npos) << "never sent: " << r.path;
        EXPECT_EQ(local.requests("/api/agent/scan").size(), 1u) << "the cycle went on to the measurement";
        // The job itself went through, with nothing to remove, so its notice is shown although its
        // result never left.
        EXPECT_EQ(tracker().snap().notice, "Last cleanup freed 0 B");
    }
}

TEST_F(CycleTest, SetPlanWritesThenReadsBack) {
    // The plan shown afterwards comes from this reading and not from the values passed in, so the
    // window shows what the server has stored.
    server.onSequence("GET", "/api/agent/plan", {Reply::json(200, R"({"mode":"auto","intervalDays":3})")});
    server.on("POST", "/api/agent/plan", Reply::json(200, ""));
    ASSERT_FALSE(setPlan("auto", 3));
    auto writes = server.requests("/api/agent/plan");
    // The POST and the GET share one path, so this list holds both, in the order they arrived.
    ASSERT_EQ(writes.size(), 2u);
    // The interval is written under "days" but read back under "intervalDays".
    EXPECT_EQ(writes[0].body, R"({"days":3,"mode":"auto"})");
    EXPECT_EQ(writes[1].method, "GET");
    EXPECT_EQ(tracker().snap().mode, "auto");
    EXPECT_EQ(tracker().snap().days, 3);
    EXPECT_TRUE(logged("INFO  automatic clean-up set to auto every 3 days"));

    // When the write is refused, setPlan hands back the server's own message.
    server.on("POST", "/api/agent/plan", Reply::json(400, R"({"error":"bad days"})"));
    auto err = setPlan("auto", 500);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "bad days");
}

// A clock that stands still and notes the "scan" step whenever anyone asks
// the time, so the texts that the progress hook leaves between two readings
// are seen in order.
class StepWatchingClock final : public Clock {
public:
    // Takes the place of the process's clock for as long as the object lives, so it must not
    // outlive its use in a test.
    explicit StepWatchingClock(std::int64_t unixSeconds) : at_(std::chrono::seconds(unixSeconds)) {
        setClock(this);
    }
    ~StepWatchingClock() override { setClock(nullptr); }

    std::chrono::system_clock::time_point now() override {
        // The tracker is read before lock_ is taken, so this lock is not held during a call into
        // the tracker.
        std::string seen;
        for (const auto& s : tracker().snap().steps)
            if (s.id == stepId::kScan) seen = s.state + " " + s.detail;
        std::lock_guard g(lock_);
        // Repeats in a row are kept once. The list then shows the changes of text and does not
        // depend on how often the time was asked.
        if (seen_.empty() || seen_.back() != seen) seen_.push_back(seen);
        return at_;
    }
    // Moves the time on without waiting, so pauses made through the clock cost the test nothing.
    void sleep(std::chrono::milliseconds d) override {
        std::lock_guard g(lock_);
        at_ += d;
    }
    // From the first reading that shows measuring under way.
    std::vector<std::string> sinceStarting() const {
        // If measuring was never seen to start, find gives the end and the result is an empty
        // list, which fails the comparison.
        std::lock_guard g(lock_);
        auto from = std::find(seen_.begin(), seen_.end(), "active Starting");
        return {from, seen_.end()};
    }

private:
    // Mutable so that the const sinceStarting() can lock it as well.
    mutable std::mutex lock_;
    std::chrono::system_clock::time_point at_;
    std::vector<std::string> seen_;
};

// One safe category that selects a 10-byte file, and one that the scanner
// never measures but that counts in the total.
std::string safeAndDism(const std::string& dir) {
    // The second category has a method and no paths. It is what makes the progress text say "1 of
    // 2" although only one category is measured.
    return json::dump(json::Value{
        {"system", json::Value::array({json::Value{{"id", "tmp"}, {"name", "Temp files"}, {"tier", "safe"},
                                                   {"paths", json::Value::array({dir})}},
                                       json::Value{{"id", "dism"}, {"name", "Component store"}, {"tier", "safe"},
                                                   {"method", kMethodDism}}})}});
}

// The rules above over a folder with a 10-byte file, and a job that ticks
// the safe category; gives the folder.
std::string tenBytesAndAJob(FakeServer& server, const Sandbox& sb) {
    // Callers have to move the clock on before the check, since the file must be older than the
    // scan to be selected. The job's result path is left for each test to set up.
    const std::string dir = sb.root() + "/d";
    test::writeText(dir + "/f", std::string(10, 'x'));
    server.on("GET", "/api/agent/rules", Reply::json(200, safeAndDism(dir)));
    server.on("GET", "/api/agent/job", Reply::json(200, R"({"Job":{"ID":"j1","ItemIds":["tmp"]}})"));
    return dir;
}

// The job is looked for before the scan (which selects its files on the
// way), but nothing of it runs when the totals cannot be sent.
TEST_F(CycleTest, UnreachableTotalsFailTheSendStepAndSkipTheJob) {
    plan(R"({"mode":"auto","intervalDays":0,"lastScan":0})");
    const std::string dir = tenBytesAndAJob(server, sb);
    clock.advance(std::chrono::hours(1));  // the file is older than the scan
    server.on("POST", "/api/agent/scan", Reply::json(500, ""));
    auto err = doCycle(false, false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isNetErr());
    // One failing send is tried three times before the step is given up.
    EXPECT_EQ(server.requests("/api/agent/scan").size(), 3u);
    EXPECT_EQ(step("send").state, "error");
    EXPECT_EQ(step("send").detail, kUnreachableText);
    EXPECT_TRUE(server.requests("/api/agent/job/j1/result").empty());
    EXPECT_TRUE(test::exists(dir + "/f"));
    // The state is written only after the server has taken the totals. Saved earlier, it would
    // make the next check believe that the measurement was already delivered.
    EXPECT_FALSE(test::exists(sb.dataFile("state.json")));
}

TEST_F(CycleTest, DryRunWithAJobWaitingDeletesSendsAndSavesNothing) {
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    const std::string dir = tenBytesAndAJob(server, sb);
    // Four different numbers, so that a change to any of them shows in the comparison of the
    // file's text below.
    saveState({5, 6, 7, 8});
    const std::string saved = test::readText(sb.dataFile("state.json"));
    clock.advance(std::chrono::hours(1));  // the file is older than the scan

    // Forced because the plan is off; without that there would be no measurement to show.
    ASSERT_FALSE(doCycle(true, true));

    EXPECT_EQ(step("scan").detail, "10 B can be cleaned safely");
    EXPECT_EQ(step("send").state, "skipped");
    EXPECT_EQ(step("send").detail, "Dry run");
    const Status s = tracker().snap();
    // The waiting job is gone through as well, but it deletes nothing and so reports 0 B.
    EXPECT_EQ(s.notice, "Last cleanup freed 0 B");
    // The status keeps its reset values: neither the dry run's 10 B nor the saved state is taken
    // into it.
    EXPECT_EQ(s.lastScan, 0);
    EXPECT_EQ(s.safeBytes, 0);
    for (const auto& r : server.requests()) EXPECT_EQ(r.method, "GET") << "nothing is sent: " << r.path;
    EXPECT_EQ(server.requests("/api/agent/job").size(), 2u) << "before the scan, for its files, and after it";
    EXPECT_TRUE(test::exists(dir + "/f"));
    EXPECT_EQ(test::readText(sb.dataFile("state.json")), saved);
}

// The files the scan lists for the job that waits before it serve only that
// very job: when another waits once the totals are sent, it selects its
// files itself, and finds one made meanwhile.
TEST_F(CycleTest, TheScansListServesOnlyTheJobItWasMadeFor) {
    struct Case {
        const char* name;
        const char* after;  // the job waiting once the totals are sent
        // True where the scan's list is used, since a file made after the scan is not on it. False
        // where the job selects anew and so finds that file too.
        bool madeMeanwhileStays;
    };
    const std::vector<Case> cases = {
        {"the same job", R"({"Job":{"ID":"j1","ItemIds":["tmp"]}})", true},
        {"another job", R"({"Job":{"ID":"j2","ItemIds":["tmp"]}})", false},
        {"the same job with other items", R"({"Job":{"ID":"j1","ItemIds":["tmp","dism"]}})", false},
    };
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer local;
        setServerURL(local.origin());
        const std::string dir = tenBytesAndAJob(local, sb);
        local.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off","intervalDays":7,"lastScan":0})"));
        // The first answer is read before the scan and the second after the totals are sent. The
        // list is reused only if both the id and the items agree.
        local.onSequence("GET", "/api/agent/job",
                         {Reply::json(200, R"({"Job":{"ID":"j1","ItemIds":["tmp"]}})"), Reply::json(200, c.after)});
        // The first totals are held unanswered, which stops the check between its scan and the
        // job. The second answer serves the measurement after the job.
        Reply heldScan = Reply::json(200, "{}");
        heldScan.hold = true;
        local.onSequence("POST", "/api/agent/scan", {heldScan, Reply::json(200, "{}")});
        local.on("POST", "/api/agent/job/j1/result", Reply::json(200, "{}"));
        local.on("POST", "/api/agent/job/j2/result", Reply::json(200, "{}"));
        clock.advance(std::chrono::hours(1));  // the files are older than the scan
        const std::string meanwhile = dir + "/meanwhile";
        // doCycle blocks this thread while the answer is held, so the file has to come from
        // another one.
        std::thread maker([&] {
            // Rules, plan, the job, then the totals: held while a file is made.
            if (local.waitForRequests(4)) test::writeText(meanwhile, "made while the totals were sent");
            // Released even when the wait fails, or doCycle would be left waiting for an answer.
            local.release();
        });
        // EXPECT and not ASSERT: returning from the test here would destroy a thread that has not
        // been joined, which ends the whole program.
        EXPECT_FALSE(doCycle(true, false));
        maker.join();
        EXPECT_FALSE(test::exists(dir + "/f"));
        EXPECT_EQ(test::exists(meanwhile), c.madeMeanwhileStays);
        // The next row uses the same folder and must not find this row's extra file in it.
        std::filesystem::remove_all(dir);
    }
    // The servers of the loop are gone, so the address goes back to one that still answers.
    setServerURL(server.origin());
}

// The measurement after a job shows no progress of its own, and becomes
// what the window and the saved totals say is left.
TEST_F(CycleTest, ProgressShowsOnlyTheFirstMeasurementAndTheSecondIsWhatIsLeft) {
    plan(R"({"mode":"auto","intervalDays":0,"lastScan":0})");
    const std::string dir = tenBytesAndAJob(server, sb);
    // Only lastReport is set, to show that it survives both of the saves that follow.
    saveState({0, 0, 0, 8});
    const std::int64_t now = kNow + 3600;  // the file is older than the scan
    // Takes over from the fixture's clock, so the time to expect in the saved state is exactly
    // this one, an hour past kNow.
    StepWatchingClock watch(now);
    test::LogMark mark;

    ASSERT_FALSE(doCycle(false, false));

    // The total counts the category that is never measured.
    EXPECT_EQ(watch.sinceStarting(), (std::vector<std::string>{"active Starting", "active Temp files (1 of 2)",
                                                               "done 10 B can be cleaned safely"}));
    EXPECT_FALSE(test::exists(dir + "/f")) << "the job ran";
    const auto scans = server.requests("/api/agent/scan");
    // One before the job and one after it.
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(json::parse(scans[1].body).value()["items"][0]["bytes"], 0) << "measured after the clean-up";
    EXPECT_EQ(loadState(), (State{now, 0, 0, 8}));
    const Status s = tracker().snap();
    // The job removed the only file, so the second measurement brings both sums from 10 down to 0.
    EXPECT_EQ(s.safeBytes, 0);
    EXPECT_EQ(s.allBytes, 0);
    EXPECT_EQ(s.lastJob.job, "j1");
    EXPECT_EQ(s.lastJob.freed, 10);
    EXPECT_EQ(s.lastJob.categories, std::vector<std::string>{"Temp files"}) << "by name, as the user ticked it";
    EXPECT_EQ(step("scan").state, "done");
    // The step still tells of the first measurement, while the sums above already tell of the
    // second.
    EXPECT_EQ(step("scan").detail, "10 B can be cleaned safely");
    // The second measurement writes no such line, as it is part of finishing the job.
    EXPECT_EQ(mark.linesWith("scan finished in").size(), 1u);
}

TEST_F(CycleTest, ReadAnswerWithDaysInsteadOfIntervalDaysLeavesZero) {
    // "days" is the key for writing a plan. In an answer it is passed over, without an error.
    plan(R"({"mode":"auto","days":9})");
    const PlanRead read = fetchPlan();
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.intervalDays, 0);
}

// ------------------------------------------------ a job's kept result

std::string resultOf(const FakeServer& server, const std::string& job, std::size_t i) {
    // Counts the results from 0 in the order they came. If there are too few, the text given back
    // says so in the failed comparison, where indexing would run past the end.
    auto results = server.requests("/api/agent/job/" + job + "/result");
    return i < results.size() ? results[i].body : "(no result " + std::to_string(i) + ")";
}

TEST_F(CycleTest, AResultLostToAKillIsSentByTheNextCheck) {
    const std::string dir = sb.root() + "/d";
    // Files with an old date, because the program below runs as its own process and does not see
    // the test's clock.
    test::writeOldFile(dir + "/a.tmp", 100);
    test::writeOldFile(dir + "/b.tmp", 250);
    server.on("GET", "/api/agent/rules", Reply::json(200, safeAndDism(dir)));
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    server.on("GET", "/api/agent/job", Reply::json(200, R"({"Job":{"ID":"j1","ItemIds":["tmp","dism"]}})"));
    const std::string resultPath = "/api/agent/job/j1/result";
    // The server receives the result but does not answer, which leaves the program at the point
    // where the files are gone and the delivery is unconfirmed.
    Reply held = Reply::json(200, "{}");
    held.hold = true;
    server.on("POST", resultPath, held);
    // The address and token set in this process do not reach the other one, so it reads them from
    // its configuration file.
    test::writeText(sb.dataFile("config.json"), R"({"server":")" + server.origin() + R"(","token":"svl_tok"})");

    // The real program, killed while it waits for the server to take its result.
    auto started = platform::startProgram({SORVEL_BINARY, {"run"}, {}, {}});
    ASSERT_TRUE(started) << started.error().text();
    // Waits for one more request each time until the result is among them, so the test need not
    // know how many come before it. A wait that fails ends the test.
    for (std::size_t n = 1; server.requests(resultPath).empty(); ++n) ASSERT_TRUE(server.waitForRequests(n));
    // KILL cannot be caught, so the program gets no chance to tidy up or save anything on its way
    // out.
    ASSERT_TRUE(platform::runAndWait({"kill", {"-KILL", std::to_string(started->pid)}, {}, {}}));
    EXPECT_EQ(platform::waitForExit(*started), -1);
    // Set before the release, so that the next run gets an answer at once and is not held as well.
    server.on("POST", resultPath, Reply::json(200, "{}"));
    server.release();
    EXPECT_FALSE(test::exists(dir + "/a.tmp"));
    EXPECT_FALSE(test::exists(dir + "/b.tmp"));
    // The file can only have been written before the result was confirmed; the check below depends
    // on it.
    ASSERT_TRUE(test::exists(sb.dataFile(kPendingResultFile)));
    EXPECT_EQ(test::modeOf(sb.dataFile(kPendingResultFile)), 0600u);

    // The job still waits on the server: the next check sends what was done.
    const auto again = sb.run({"run"});
    EXPECT_EQ(again.status, 0) << again.err;
    // 100 + 250 = 350 bytes from the first run. The files are gone by now, so a job run anew could
    // not have come to this sum.
    const std::string want =
        R"j({"detail":"tmp removed 2 of 2; dism skipped (use Windows Settings, Storage)","freedBytes":350,"ok":true})j";
    // Number 0 is the one the killed program sent; this is the one from the second run.
    EXPECT_EQ(resultOf(server, "j1", 1), want);
    EXPECT_EQ(server.requests(resultPath).size(), 2u);
    EXPECT_FALSE(test::exists(sb.dataFile(kPendingResultFile)));
    EXPECT_NE(test::readText(sb.dataFile("sorvel.log")).find("job done: freed 350 B. tmp removed 2 of 2"),
              std::string::npos);
}

TEST_F(CycleTest, AResultThatCouldNotBeSentIsKeptUntilTheServerTakesIt) {
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    const std::string dir = tenBytesAndAJob(server, sb);
    clock.advance(std::chrono::hours(1));  // the file is older than the job
    const std::string resultPath = "/api/agent/job/j1/result";
    // A result that is not taken does not fail the check: it is put aside and the check ends
    // without an error.
    server.on("POST", resultPath, Reply::json(503, "{}"));
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_FALSE(test::exists(dir + "/f"));
    ASSERT_TRUE(test::exists(sb.dataFile(kPendingResultFile)));

    server.on("POST", resultPath, Reply::json(200, "{}"));
    // The same name as the file already removed, so a second run of the job would delete it.
    test::writeText(dir + "/f", "new file, not to be cleaned by a job that is done");
    ASSERT_FALSE(doCycle(false, false));
    const auto results = server.requests(resultPath);
    // Only a lower bound, as the refused result may have been sent more than once.
    ASSERT_GE(results.size(), 2u);
    // The 10 bytes of the first file, and not the length of the new one, show that the kept result
    // was sent.
    EXPECT_EQ(results.back().body, R"({"detail":"tmp removed 1 of 1","freedBytes":10,"ok":true})");
    EXPECT_TRUE(test::exists(dir + "/f")) << "the job did not run again";
    EXPECT_FALSE(test::exists(sb.dataFile(kPendingResultFile)));
    EXPECT_EQ(tracker().snap().notice, "Last cleanup freed 10 B");
}

TEST_F(CycleTest, AKeptResultOfAJobTheServerNoLongerHasIsDropped) {
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    // Written by hand in the form in which a result is kept, for a job that no answer below
    // mentions.
    const std::string kept = R"({"job":"old","freedBytes":5,"detail":"tmp removed 1 of 1"})";
    struct Case {
        const char* name;
        const char* answer;
        const char* resultPath;  // the job that runs instead, if any
    };
    const std::vector<Case> cases = {
        {"no job", R"({"Job":null})", nullptr},
        {"another job", R"({"Job":{"ID":"new","ItemIds":[]}})", "/api/agent/job/new/result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each row, because the check is expected to remove it.
        test::writeText(sb.dataFile(kPendingResultFile), kept);
        FakeServer local;
        quietCycle(local, c.answer);
        setServerURL(local.origin());
        ASSERT_FALSE(doCycle(false, false));
        EXPECT_FALSE(test::exists(sb.dataFile(kPendingResultFile)));
        // The old result is dropped without being sent, whether or not another job takes its
        // place.
        EXPECT_TRUE(local.requests("/api/agent/job/old/result").empty());
        if (c.resultPath) EXPECT_EQ(local.requests(c.resultPath).size(), 1u);
        EXPECT_TRUE(logged("the kept result of job old was dropped"));
    }

    setServerURL(server.origin());
    // A kept result that cannot be read is dropped with a line.
    test::writeText(sb.dataFile(kPendingResultFile), "{\"job\":");
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_FALSE(test::exists(sb.dataFile(kPendingResultFile)));
    EXPECT_TRUE(logged("could not be read and was removed"));

    // A dry run leaves it for a real check.
    test::writeText(sb.dataFile(kPendingResultFile), kept);
    ASSERT_FALSE(doCycle(false, true));
    // Compared in full, so the file must be neither removed nor rewritten.
    EXPECT_EQ(test::readText(sb.dataFile(kPendingResultFile)), kept);
}

TEST_F(CycleTest, AJobWhileAnotherRunsIsLeftForTheNextCheck) {
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    const std::string dir = tenBytesAndAJob(server, sb);
    clock.advance(std::chrono::hours(1));
    {
        // Held until the end of this block. The check runs in the same process and must still find
        // the turn taken.
        auto turn = takeJobTurn();
        ASSERT_TRUE(turn);
        ASSERT_FALSE(doCycle(false, false));
        // No result is sent, not even a failed one, since that would settle the job on the server
        // before it has run.
        EXPECT_TRUE(server.requests("/api/agent/job/j1/result").empty()) << "still waiting on the server";
        EXPECT_TRUE(test::exists(dir + "/f"));
        EXPECT_TRUE(logged("job j1 left for the next check: another clean-up is running"));
    }
    // The turn was given back with the end of the block, so the same job now runs as usual.
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_EQ(resultOf(server, "j1", 0), R"({"detail":"tmp removed 1 of 1","freedBytes":10,"ok":true})");
    EXPECT_FALSE(test::exists(dir + "/f"));
}

// Undos made on the PC itself (here from its command line) reach the site at
// a later check, once and only once it has taken them. An older site, which
// answers 404 for the call, or one failing just now, does not fail the check
// and hears of them again at the next one. An undo the site asked for itself
// is never told back.
TEST_F(CycleTest, AnUndoMadeOnThePcIsToldToTheSiteOnceItTakesIt) {
    plan(R"({"mode":"off","intervalDays":7,"lastScan":0})");
    // A folder for each of the two undos, one undone on the PC and one at the site's request, so
    // that each job removes and restores only its own file.
    const std::string mine = sb.root() + "/mine", asked = sb.root() + "/asked", backups = sb.root() + "/backups";
    const std::string empty = sb.root() + "/empty";
    test::writeOldFile(mine + "/a.tmp", 100);
    test::writeOldFile(asked + "/b.tmp", 200);
    // Stays empty so that the later jobs have something to run on without changing any file.
    ASSERT_FALSE(platform::makeDirs(empty, 0700));
    auto category = [](const char* id, const std::string& dir) {
        return json::Value{{"id", id}, {"name", id}, {"tier", "safe"}, {"paths", json::Value::array({dir})}};
    };
    server.on("GET", "/api/agent/rules",
              Reply::json(200, json::dump(json::Value{
                                   {"system", json::Value::array({category("mine", mine), category("asked", asked),
                                                                   category("empty", empty)})}})));
    // One check that finds this job waiting, and the result it sent.
    auto checkWith = [&](const std::string& id, const json::Value& job) {
        // The backup folder in the policy is what makes the jobs below undoable, and without
        // backups there would be nothing to restore.
        server.on("GET", "/api/agent/job",
                  Reply::json(200, json::dump(json::Value{{"Job", job}, {"Policy", {{"BackupDir", backups}}}})));
        server.on("POST", "/api/agent/job/" + id + "/result", Reply::json(200, "{}"));
        // EXPECT, because an ASSERT cannot be used in a function that returns a value.
        EXPECT_FALSE(doCycle(false, false));
        // Takes the job away again, so that a later check without checkWith finds none waiting.
        server.on("GET", "/api/agent/job", Reply::json(200, "{}"));
        const auto results = server.requests("/api/agent/job/" + id + "/result");
        return results.empty() ? std::string() : results.back().body;
    };
    ASSERT_EQ(checkWith("j1", {{"ID", "j1"}, {"ItemIds", {"mine"}}}),
              R"({"detail":"mine removed 1 of 1","freedBytes":100,"ok":true,"undoable":true})");
    ASSERT_EQ(checkWith("j2", {{"ID", "j2"}, {"ItemIds", {"asked"}}}),
              R"({"detail":"asked removed 1 of 1","freedBytes":200,"ok":true,"undoable":true})");
    // A job with "restore" brings back what the named job removed. It frees nothing, so it reports
    // 0 bytes, and it is not undoable itself.
    ASSERT_EQ(checkWith("r2", {{"ID", "r2"}, {"ItemIds", json::Value::array()}, {"restore", "j2"}}),
              R"({"detail":"restored 1 of 1","freedBytes":0,"ok":true})");
    ASSERT_TRUE(server.requests(std::string(kUndonePath)).empty()) << "the site asked for that undo itself";

    // Runs as a process of its own, so what it has to tell the site reaches the later checks
    // through the data folder and not through memory.
    const auto undo = sb.run({"restore", "j1"});
    ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
    ASSERT_EQ(test::readText(mine + "/a.tmp").size(), 100u);

    struct Row {
        const char* site;
        Reply reply;
    };
    const std::vector<Row> notTaken = {
        {"an older site, which knows no such call", Reply::text(404, "404 page not found\n")},
        {"a site failing just now", Reply::json(503, R"({"error":"The site could not do that just now"})")},
    };
    for (std::size_t i = 0; i < notTaken.size(); ++i) {
        SCOPED_TRACE(notTaken[i].site);
        server.on("POST", std::string(kUndonePath), notTaken[i].reply);
        const std::size_t before = server.requests(std::string(kUndonePath)).size();
        // A job waits in the same check: it still runs and sends its result.
        const std::string id = "k" + std::to_string(i);
        EXPECT_EQ(checkWith(id, {{"ID", id}, {"ItemIds", {"empty"}}}),
                  R"({"detail":"empty nothing to remove","freedBytes":0,"ok":true})");
        const auto told = server.requests(std::string(kUndonePath));
        // More than before, with no exact number, because a failed call may be repeated within one
        // check.
        ASSERT_GT(told.size(), before);
        // Only j1 is named: j2 was undone at the site's own request.
        EXPECT_EQ(told.back().body, R"({"jobs":["j1"]})");
        EXPECT_EQ(told.back().header("Authorization"), "Bearer svl_tok");
    }

    server.on("POST", std::string(kUndonePath), Reply::json(200, R"({"ok":true})"));
    const std::size_t before = server.requests(std::string(kUndonePath)).size();
    const std::size_t scans = server.requests("/api/agent/scan").size();
    // The plan is off and no job waits, so the measurement counted below can only come from the
    // undo having been told.
    ASSERT_FALSE(doCycle(false, false));
    const auto told = server.requests(std::string(kUndonePath));
    // Exactly one more, since the call is taken at the first try.
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back().body, R"({"jobs":["j1"]})");
    EXPECT_EQ(server.requests("/api/agent/scan").size(), scans + 1) << "a fresh measurement: the sizes grew again";

    // Nothing is left to tell, and with the plan off the check goes back to measuring nothing.
    ASSERT_FALSE(doCycle(false, false));
    EXPECT_EQ(server.requests(std::string(kUndonePath)).size(), before + 1) << "told once";
    EXPECT_EQ(server.requests("/api/agent/scan").size(), scans + 1);
}

}  // namespace
}  // namespace sorvel
