// Jobs at the same time in one data directory: they take turns, and none
// takes another's archive for something to clean.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "core/files.h"
#include "cleanup/backup.h"
#include "cleanup/backup_folders.h"
#include "cleanup/job.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeOld;
using test::readText;
using test::Sandbox;
namespace fs = std::filesystem;

class ConcurrentJobsTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    Sandbox sb;
};

TEST_F(ConcurrentJobsTest, TwoAndEightJobsAtOnceKeepEveryArchive) {
    for (const int n : {2, 8}) {
        SCOPED_TRACE(n);
        // Every job backs up a folder of its own; half of them keep their
        // archives below a category that the other half then cleans too.
        const std::string base = dir("set-" + std::to_string(n)), root = base + "/root";
        std::set<std::string> contents;
        for (int k = 0; k < 3 * n; ++k) {
            const std::string content = "file " + std::to_string(k);
            makeOld(root + "/src-" + std::to_string(k % n) + "/f" + std::to_string(k) + ".log", content);
            contents.insert(content);
        }
        Rules rules;
        rules.system = {fileRule("all", {root})};
        for (int i = 0; i < n; ++i) rules.system.push_back(fileRule("own-" + std::to_string(i), {root + "/src-" + std::to_string(i)}));
        auto backupFolderOf = [&](int i) {
            return i % 2 == 0 ? root + "/bk-" + std::to_string(i) : base + "/elsewhere-" + std::to_string(i);
        };

        std::atomic<int> ready{0};
        std::vector<JobOutcome> outcomes(n);
        std::vector<std::thread> jobs;
        for (int i = 0; i < n; ++i) {
            jobs.emplace_back([&, i] {
                ++ready;
                while (ready < n) std::this_thread::yield();
                std::vector<std::string> items{"own-" + std::to_string(i)};
                if (i % 2 == 1) items.push_back("all");
                outcomes[i] = doJob(rules, items, backupFolderOf(i), false, false, nullptr);
            });
        }
        for (auto& t : jobs) t.join();

        // Every file is still there or in an intact archive.
        std::set<std::string> kept;
        for (const auto& [name, content] : test::archivedFiles(base)) kept.insert(content);
        for (const auto& e : fs::recursive_directory_iterator(base)) {
            if (e.path().extension() == ".zip") {
                EXPECT_TRUE(readBackZip(e.path().string()).intact) << e.path();
            } else if (e.is_regular_file() && e.path().filename() != kBackupMarkerName) {
                kept.insert(readText(e.path().string()));
            }
        }
        EXPECT_EQ(kept, contents);
        for (const auto& out : outcomes) EXPECT_FALSE(out.waitedInVain) << out.detail;
        // Each folder that holds an archive is remembered.
        const auto remembered = loadBackupFolders();
        ASSERT_TRUE(remembered);
        for (int i = 0; i < n; ++i) {
            const std::string bk = backupFolderOf(i);
            if (!test::archivedFiles(bk).empty())
                EXPECT_NE(std::find(remembered->begin(), remembered->end(), fs::canonical(bk).string()),
                          remembered->end())
                    << bk;
        }
    }
}

TEST_F(ConcurrentJobsTest, AJobThatStartedEarlierLeavesAnArchiveWrittenSince) {
    const std::string root = dir("root"), own = sb.root() + "/own-bk", other = root + "/other-bk";
    makeOld(root + "/first/a.log", "a");
    makeOld(root + "/b.log", "b");
    Rules rules;
    rules.system = {fileRule("first", {root + "/first"}), fileRule("all", {root})};
    // While this job runs, another copy of the program (one that writes no
    // marker) backs up into a folder below the next category.
    bool written = false;
    auto otherCopy = [&](const std::string&) {
        if (written) return;
        written = true;
        makeOld(other + "/other-20260101-000000.zip", "their only copy");
        EXPECT_FALSE(rememberBackupFolderPath(other));
    };
    const JobOutcome out = doJob(rules, {"first", "all"}, own, false, false, otherCopy);
    ASSERT_TRUE(written);
    // The category now holds a backup folder, so it is left whole.
    EXPECT_EQ(out.detail, "first removed 1 of 1; all nothing to remove");
    EXPECT_EQ(readText(other + "/other-20260101-000000.zip"), "their only copy");
    EXPECT_EQ(readText(root + "/b.log"), "b");
}

TEST_F(ConcurrentJobsTest, ASecondJobWaitsItsTurnThenDeletesNothing) {
    const std::string root = dir("root");
    makeOld(root + "/f.log", "data");
    Rules rules;
    rules.system = {fileRule("a", {root}), fileRule("b", {root})};
    {
        auto turn = takeJobTurn();
        ASSERT_TRUE(turn) << turn.error().text();
        test::TestClock clock;
        const JobOutcome out = doJob(rules, {"a", "b"}, sb.root() + "/bk", false, false, nullptr);
        EXPECT_EQ(out.detail, "another clean-up is running");
        EXPECT_TRUE(out.waitedInVain);
        EXPECT_EQ(out.freed, 0);
        std::chrono::milliseconds waited{0};
        for (auto w : clock.waits()) waited += w;
        EXPECT_GE(waited, std::chrono::seconds(60));
        EXPECT_LT(waited, std::chrono::seconds(61));
        EXPECT_EQ(readText(root + "/f.log"), "data");
        EXPECT_FALSE(exists(sb.root() + "/bk"));
        // A dry run deletes nothing and does not wait.
        EXPECT_EQ(doJob(rules, {"a"}, "", false, true, nullptr).detail, "a dry run: 1 files");
    }
    // Its turn given back, the next job runs.
    EXPECT_EQ(doJob(rules, {"a"}, "", false, false, nullptr).detail, "a removed 1 of 1");

    // A lock file that is not a plain file stops every job, with a line.
    makeOld(root + "/g.log", "data");
    fs::remove(sb.dataFile("job.lock"));
    test::makeDir(sb.dataFile("job.lock"));
    const int warnsBefore = test::warnLinesWith("clean-up not started");
    EXPECT_EQ(doJob(rules, {"a"}, "", false, false, nullptr).detail,
              "could not take the clean-up lock, nothing deleted");
    EXPECT_EQ(test::warnLinesWith("clean-up not started"), warnsBefore + 1);
    EXPECT_EQ(readText(root + "/g.log"), "data");
}

}  // namespace
}  // namespace sorvel
