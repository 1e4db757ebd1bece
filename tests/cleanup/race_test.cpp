// The job runner raced by a second process, round after round, each round
// on a small tree of its own. The race starts when the backup is verified,
// the moment before the deletion: whatever the racer does then, nothing
// outside the selection and nothing newer than the archive is lost.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/job.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeOld;
using test::readText;
using test::Sandbox;
namespace fs = std::filesystem;

constexpr int kRounds = 25;
constexpr int kFiles = 120;

// The racing process, waiting for its signal to start.
class Racer {
public:
    Racer(const Sandbox& sb, const std::string& mode, std::vector<std::string> args, int round)
        : go_(sb.root() + "/go-" + std::to_string(round)),
          stop_(sb.root() + "/stop-" + std::to_string(round)),
          report_(sb.root() + "/report-" + std::to_string(round)) {
        args.insert(args.begin(), mode);
        for (auto& a : args) {
            if (a == "GO") a = go_;
            if (a == "STOP") a = stop_;
            if (a == "REPORT") a = report_;
        }
        EXPECT_FALSE(platform::startDetached({SORVEL_RACER, args, {}, {}}));
        for (int i = 0; i < 2000 && !exists(go_ + ".ready"); ++i) test::sleepBriefly();
        EXPECT_TRUE(exists(go_ + ".ready")) << "the racer did not start";
    }
    ~Racer() { test::writeText(stop_, ""); }  // a failed test leaves nothing running
    Racer(const Racer&) = delete;
    Racer& operator=(const Racer&) = delete;

    void go() const { test::writeText(go_, ""); }
    // Stops the racer, waits for it to end and reads what it did: one number
    // per line.
    std::vector<long> finish() const {
        test::writeText(stop_, "");
        std::vector<long> out;
        for (int i = 0; i < 2000 && !exists(report_); ++i) test::sleepBriefly();
        std::istringstream in(readText(report_));
        for (long v; in >> v;) out.push_back(v);
        return out;
    }

private:
    std::string go_, stop_, report_;
};

class RaceTest : public ::testing::Test {
protected:
    // A fresh tree for one round: kFiles old files named prefix<i>.
    std::string tree(int round, const std::string& name, const std::string& prefix, const std::string& content) {
        const std::string d = test::makeDir(sb.tmp() + "/r" + std::to_string(round) + "/" + name);
        for (int i = 0; i < kFiles; ++i) makeOld(d + "/" + prefix + std::to_string(i), content + std::to_string(i));
        return d;
    }
    std::string backupDir(int round) { return sb.root() + "/bk" + std::to_string(round); }
    // Runs the job with the racer let loose once the backup is verified.
    JobOutcome raced(const std::string& root, const std::string& bk, const Racer& racer) {
        rules.system = {fileRule("s", {root})};
        rules.system[0].include = {"f*"};  // not the racer's own files
        return doJob(rules, {"s"}, bk, false, false, [&](const std::string&) { racer.go(); });
    }
    // Every selected file that is gone was archived as it was selected.
    void expectArchived(const std::string& root, const std::string& bk, const std::string& prefix,
                        const std::string& content, int* deleted) {
        std::map<std::string, std::string> archived;
        for (const auto& [entry, data] : test::archivedFiles(bk)) archived[entry.substr(entry.find('/') + 1)] = data;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = prefix + std::to_string(i);
            if (exists(root + "/" + name)) continue;
            ++*deleted;
            EXPECT_EQ(archived[name], content + std::to_string(i)) << name;
        }
    }
    Sandbox sb;
    Rules rules;
};

// An application saves by writing a temporary file and renaming it over the
// old one: no saved version may be deleted.
TEST_F(RaceTest, SavesByRenameDuringTheDeletionAreKept) {
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string root = tree(round, "docs", "f", "old ");
        const Racer racer(sb, "save", {root, std::to_string(kFiles), "GO", "STOP", "REPORT"}, round);
        raced(root, backupDir(round), racer);
        const std::vector<long> last = racer.finish();
        ASSERT_EQ(last.size(), static_cast<std::size_t>(kFiles));
        for (int i = 0; i < kFiles; ++i) {
            const std::string doc = root + "/f" + std::to_string(i);
            const std::string want = "version " + std::to_string(last[i]) + " of " + std::to_string(i);
            if (!exists(doc) || readText(doc) != want) ++lost;
        }
        for (const auto& [entry, data] : test::archivedFiles(backupDir(round)))
            EXPECT_EQ(data.rfind("old ", 0), 0u) << entry;
    }
    EXPECT_EQ(lost, 0) << "saved versions lost in " << kRounds << " rounds";
}

// Files of a protected folder exchanged, in place, with the selected ones.
TEST_F(RaceTest, ExchangesWithAProtectedFolderLoseNothingProtected) {
    int deleted = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string root = tree(round, "root", "f", "old ");
        const std::string prot = tree(round, "protected", "f", "protected ");
        rules.neverTouch = {prot};
        const Racer racer(sb, "exchange", {root, prot, std::to_string(kFiles), "GO", "STOP", "REPORT"}, round);
        raced(root, backupDir(round), racer);
        racer.finish();
        int found = 0;
        for (const std::string& d : {root, prot})
            for (const auto& e : fs::directory_iterator(d))
                if (e.is_regular_file() && readText(e.path()).rfind("protected ", 0) == 0) ++found;
        EXPECT_EQ(found, kFiles) << "round " << round;
        for (const auto& [entry, data] : test::archivedFiles(backupDir(round)))
            EXPECT_EQ(data.rfind("old ", 0), 0u) << entry;
        // What is gone from both folders together is only what was selected.
        int left = 0;
        for (const std::string& d : {root, prot})
            for (const auto& e : fs::directory_iterator(d)) left += e.is_regular_file() ? 1 : 0;
        deleted += 2 * kFiles - left;
    }
    EXPECT_GT(deleted, 0) << "the job never deleted anything: the race tested nothing";
}

// A program rewrites selected files and sets their modification time back.
TEST_F(RaceTest, RewritesKeepingTheModificationTimeAreKept) {
    int lost = 0, deleted = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string root = tree(round, "root", "f", "old ");
        const Racer racer(sb, "rewrite", {root, std::to_string(kFiles), "GO", "REPORT"}, round);
        raced(root, backupDir(round), racer);
        for (long i : racer.finish()) {
            const std::string f = root + "/f" + std::to_string(i);
            if (!exists(f) || readText(f) != "rewritten " + std::to_string(i)) ++lost;
        }
        expectArchived(root, backupDir(round), "f", "old ", &deleted);
    }
    EXPECT_EQ(lost, 0) << "rewritten files lost in " << kRounds << " rounds";
    EXPECT_GT(deleted, 0) << "the job never deleted anything: the race tested nothing";
}

// A program opens selected files for writing after the lock test.
TEST_F(RaceTest, FilesOpenedForWritingDuringTheDeletionAreKept) {
    int lost = 0, deleted = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string root = tree(round, "root", "f", "old ");
        const Racer racer(sb, "hold", {root, std::to_string(kFiles), "GO", "STOP", "REPORT"}, round);
        raced(root, backupDir(round), racer);
        for (long i : racer.finish()) {
            const std::string f = root + "/f" + std::to_string(i);
            if (!exists(f) || readText(f) != "old " + std::to_string(i) + " appended") ++lost;
        }
        expectArchived(root, backupDir(round), "f", "old ", &deleted);
    }
    EXPECT_EQ(lost, 0) << "written files lost in " << kRounds << " rounds";
    EXPECT_GT(deleted, 0) << "the job never deleted anything: the race tested nothing";
}

// Writers find the selected files, are held up for D milliseconds (a busy
// machine, a page fault, a stopped process) and only then open them: a file
// reached while it is held goes back with the write in it; none is written
// into after it was deleted.
TEST_F(RaceTest, AWriterHeldUpBetweenFindingAndOpeningLosesNoWrite) {
    constexpr int kLateRounds = 30;
    // A busy machine holds writers up longer than they ask; the writes that
    // count are those whose writer surely stood no longer than the longest
    // asked, lookup to open returned.
    constexpr long kLongestUs = 20'000;
    int judged = 0;
    for (const int delayMs : {1, 5, 10, 20}) {
        int lost = 0;
        for (int round = 0; round < kLateRounds; ++round) {
            const int n = delayMs * 1000 + round;
            const std::string root = tree(n, "root", "f", "old ");
            const Racer racer(sb, "late", {root, std::to_string(kFiles), std::to_string(delayMs), "GO", "REPORT"}, n);
            raced(root, backupDir(n), racer);
            const std::vector<long> report = racer.finish();
            for (std::size_t k = 0; k + 1 < report.size(); k += 2) {
                if (report[k + 1] > kLongestUs) continue;
                ++judged;
                const std::string f = root + "/f" + std::to_string(report[k]);
                if (!exists(f) || readText(f) != "old " + std::to_string(report[k]) + " late") ++lost;
            }
        }
        EXPECT_EQ(lost, 0) << "writes lost with the writers held up " << delayMs << " ms, in " << kLateRounds
                           << " rounds";
    }
    EXPECT_GT(judged, 0) << "no writer found a file in time: the race tested nothing";
}

}  // namespace
}  // namespace sorvel
