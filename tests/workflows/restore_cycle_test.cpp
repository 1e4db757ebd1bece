// A clean-up with a backup and then its undo, each fetched by a check from
// a real HTTP server: the results the server gets, and the files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/files.h"
#include "core/json_record.h"
#include "cleanup/undo_record.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"
#include "workflows/check_cycle.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using test::FakeServer;
using test::Reply;

// Unix seconds, 15 January 2027 at 08:00 UTC, set on the test clock so that the checks made in
// this process do not depend on the day the tests run.
constexpr std::int64_t kNow = 1'800'000'000;

class RestoreCycleTest : public ::testing::Test {
protected:
    // The server address, the token and the tracker belong to the whole process, so each test sets
    // them again and does not lean on what an earlier one left.
    void SetUp() override {
        clock.setUnix(kNow);
        (void)platform::makeDirs(sb.dataDir(), 0700);
        setServerURL(server.origin());
        setAccessToken("svl_tok");
        dir = sb.root() + "/cache";
        backups = sb.root() + "/backups";
        // One category, "tmp", covers the whole cache folder: a job that lists "tmp" takes every
        // file the tests write there.
        const json::Value rules = json::table(
            {{"system", json::Value::array({json::table({{"id", "tmp"}, {"name", "T"}, {"tier", "safe"},
                                                         {"paths", json::Value::array({dir})}})})}});
        server.on("GET", "/api/agent/rules", Reply::json(200, json::dump(rules)));
        server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off","intervalDays":7,"lastScan":0})"));
        server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        // Without this reset a notice left by an earlier test could still be in the status when a
        // test reads it.
        tracker().set([](Status& s) { s = Status{}; });
    }

    // One check that finds this job waiting; the body of its result.
    std::string checkWith(const std::string& job, const std::string& backupDir = {}) {
        // The id serves twice, in the job offered and in the path its result is posted to, so
        // `job` has to be valid JSON with a string "ID".
        const std::string id = json::parse(job)->at("ID").get<std::string>();
        const std::string path = "/api/agent/job/" + id + "/result";
        // This answer replaces the job of an earlier call, so one test can run a clean-up and then
        // its undo. An empty `backupDir` stands for a policy without a backup.
        server.on("GET", "/api/agent/job",
                  Reply::json(200, R"({"Job":)" + job + R"(,"Policy":{"BackupDir":)" + json::dump(backupDir) + "}}"));
        server.on("POST", path, Reply::json(200, "{}"));
        EXPECT_FALSE(doCycle(false, false));
        // doCycle returns after the result was posted, so nothing has to be waited for. With no
        // result the empty string makes the caller's comparison fail and show it.
        const auto posted = server.requests(path);
        return posted.empty() ? std::string() : posted.back().body;
    }

    test::Sandbox sb;
    test::TestClock clock;
    FakeServer server;
    std::string dir, backups;
};

TEST_F(RestoreCycleTest, ACleanUpWithABackupIsUndoneByTheNextCheck) {
    test::writeOldFile(dir + "/a.tmp", 100);
    test::writeOldFile(dir + "/sub/b.tmp", 250);
    const std::string a = test::readText(dir + "/a.tmp");
    // Taken before the deletion, since the restore has to bring back this very modification time.
    const auto before = platform::pathInfo(dir + "/sub/b.tmp", false);
    ASSERT_TRUE(before);

    // 100 + 250 bytes make the 350 freed. The "undoable" member is there because this job came
    // with a backup folder.
    EXPECT_EQ(checkWith(R"({"ID":"j1","ItemIds":["tmp"]})", backups),
              R"({"detail":"tmp removed 2 of 2","freedBytes":350,"ok":true,"undoable":true})");
    EXPECT_FALSE(test::exists(dir + "/a.tmp"));
    if (platform::systemName() != "windows") EXPECT_EQ(test::modeOf(sb.dataFile(kUndoRecordFile)), 0600u);
    // The record holds paths: none of them reaches the server.
    for (const auto& r : server.requests()) EXPECT_EQ(r.body.find(dir), std::string::npos) << r.path;

    // The undo job gives no backup folder: what to put back is found through the record that job
    // j1 left on this PC.
    EXPECT_EQ(checkWith(R"({"ID":"r1","ItemIds":[],"restore":"j1"})"),
              R"({"detail":"restored 2 of 2","freedBytes":0,"ok":true})");
    EXPECT_EQ(test::readText(dir + "/a.tmp"), a);
    const auto after = platform::pathInfo(dir + "/sub/b.tmp", false);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, 250);
    EXPECT_EQ(after->modifiedSec, before->modifiedSec);
    // A zip entry's classic time field counts in steps of two seconds, so equal nanoseconds show
    // that a finer time was kept.
    EXPECT_EQ(after->modifiedNsec, before->modifiedNsec);
    EXPECT_EQ(tracker().snap().notice, "Last undo: restored 2 of 2");
    // The sizes grew again: a fresh measurement follows the result.
    EXPECT_EQ(server.requests("/api/agent/scan").size(), 2u);
}

// What the server hears for jobs that cannot be taken back, and for
// restores that cannot be done.
TEST_F(RestoreCycleTest, ResultsOfWhatCannotBeUndone) {
    // This clean-up has to come first: the second case below asks to undo it.
    test::writeOldFile(dir + "/a.tmp", 100);
    EXPECT_EQ(checkWith(R"({"ID":"plain","ItemIds":["tmp"]})"),
              R"({"detail":"tmp removed 1 of 1","freedBytes":100,"ok":true})")
        << "no backup folder: no undoable member";
    struct Case {
        const char* name;
        std::string job;
        std::string result;
    } cases[] = {
        {"a job of another PC", R"({"ID":"r1","ItemIds":[],"restore":"elsewhere"})",
         R"({"detail":"nothing restored: this PC has no record of that clean-up","freedBytes":0,"ok":true})"},
        {"a job without a backup", R"({"ID":"r2","ItemIds":[],"restore":"plain"})",
         R"({"detail":"nothing restored: that clean-up kept no backup of what it deleted","freedBytes":0,"ok":true})"},
    };
    // Each job has its own id and so its own result path; no case can read the answer of another.
    // Both refusals still report "ok":true, with nothing freed.
    for (const Case& c : cases) EXPECT_EQ(checkWith(c.job), c.result) << c.name;
    EXPECT_FALSE(test::exists(dir + "/a.tmp"));
}

// The command line over the same record: the list, a dry run, one archive
// put back, and an archive this PC did not write.
TEST_F(RestoreCycleTest, TheCommandLineListsDryRunsAndRestores) {
    test::writeOldFile(dir + "/a.tmp", 100);
    test::writeOldFile(dir + "/sub/b.tmp", 250);
    // An assertion, because the rest of the test needs the archive and the record that this check
    // writes.
    ASSERT_EQ(checkWith(R"({"ID":"j1","ItemIds":["tmp"]})", backups),
              R"({"detail":"tmp removed 2 of 2","freedBytes":350,"ok":true,"undoable":true})");
    std::string zip;
    for (const auto& e : std::filesystem::directory_iterator(backups))
        if (e.path().extension() == ".zip") zip = e.path().string();
    ASSERT_FALSE(zip.empty());

    // sb.run starts the real program as a process of its own, which learns of the clean-up from
    // the files the check above left in the sandbox.
    const auto list = sb.run({"restore"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(std::regex_match(list.out, std::regex("j1  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  tmp  350 B\n")))
        << list.out;

    const auto dry = sb.run({"restore", "j1", "-dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // Inside the archive the files are f0/a.tmp and f1/b.tmp, so an entry's name alone does not
    // say which folder it came from; the line shows the full target.
    EXPECT_EQ(dry.out, zip + " f0/a.tmp -> " + dir + "/a.tmp\n" + zip + " f1/b.tmp -> " + dir + "/sub/b.tmp\n" +
                           "dry run: would restore 2 of 2\n");
    EXPECT_FALSE(test::exists(dir + "/a.tmp"));

    const std::string other = sb.root() + "/other.zip";
    // The file begins like a zip, but the answer is about the missing record: it is refused for
    // not being known here.
    test::writeText(other, "PK");
    const auto foreign = sb.run({"restore", other});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.out, "nothing restored: this PC has no record of that archive\n");

    const auto done = sb.run({"restore", zip});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "restored 2 of 2\n");
    EXPECT_EQ(test::readText(dir + "/sub/b.tmp").size(), 250u);
    // A clean-up that was put back whole leaves the list.
    EXPECT_EQ(sb.run({"restore"}).out, "no clean-up to undo\n");
}

// A restore killed after a file was written in full but before it got its
// name leaves it under its own temporary name; the next restore removes it
// and puts the file back.
TEST_F(RestoreCycleTest, ARestoreKilledHalfWayIsFinishedByTheNextAndLeavesNothingBehind) {
    test::writeOldFile(dir + "/a.tmp", 100);
    test::writeOldFile(dir + "/sub/b.tmp", 250);
    ASSERT_EQ(checkWith(R"({"ID":"j1","ItemIds":["tmp"]})", backups),
              R"({"detail":"tmp removed 2 of 2","freedBytes":350,"ok":true,"undoable":true})");
    // rfind with position 0 matches at the start of the name alone, so this counts names that
    // begin with the prefix.
    auto leftovers = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.path().filename().string().rfind(".sorvel-restore-", 0) == 0) out.push_back(e.path().string());
        return out;
    };

    // The fault kills the process as b.tmp is about to get its name; a.tmp, which comes first, is
    // already in place.
    const auto killed = sb.run({"restore", "j1"}, {{"SORVEL_FAULTS", "rename:b.tmp=kill"}});
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(test::readText(dir + "/a.tmp").size(), 100u) << "the first file got its name before the kill";
    EXPECT_FALSE(test::exists(dir + "/sub/b.tmp"));
    EXPECT_EQ(leftovers().size(), 1u);

    const auto again = sb.run({"restore", "j1"});
    EXPECT_EQ(again.status, 0) << again.err;
    // One file put back and one found in place account for both; a.tmp is not written a second
    // time.
    EXPECT_EQ(again.out, "restored 1 of 2; 1 already in place\n");
    EXPECT_EQ(test::readText(dir + "/sub/b.tmp").size(), 250u);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace sorvel
