// The job runner raced by a second process, round after round, each round
// on a small tree of its own. The race starts when the backup is verified,
// the moment before the deletion: whatever the racer does then, nothing
// outside the selection and nothing newer than the archive is lost.
// The restore is raced the same way, from its start: whatever the racer
// does to the folders it fills, nothing is written outside them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/job.h"
#include "cleanup/restore.h"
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
// The restore races: a few rounds, or as many as SORVEL_RACE_ROUNDS asks
// for (the long form).
constexpr int kRestoreRounds = 4;
constexpr int kRestoreFolders = 6;
// Enough for a folder to be judged again several times while it fills.
constexpr int kFilesPerRestoreFolder = 3 * kRestoreRejudgeEvery;

int restoreRounds() {
    const std::string asked = platform::getEnv("SORVEL_RACE_ROUNDS");
    return asked.empty() ? kRestoreRounds : std::max(1, std::stoi(asked));
}

// Every entry below a folder, by its path there; links are not followed.
std::set<std::string> entriesBelow(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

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
        std::vector<long> out;
        std::istringstream in(finishText());
        for (long v; in >> v;) out.push_back(v);
        return out;
    }
    // The same, for a report of one name per line.
    std::vector<std::string> finishLines() const {
        std::vector<std::string> out;
        std::istringstream in(finishText());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string finishText() const {
        test::writeText(stop_, "");
        for (int i = 0; i < 2000 && !exists(report_); ++i) test::sleepBriefly();
        return readText(report_);
    }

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
    // Folders s<j> of files below `root`, cleaned up with a backup and noted
    // for undo as the check cycle notes a job.
    void cleanedUp(const std::string& job, const std::string& root, const std::string& bk) {
        for (int j = 0; j < kRestoreFolders; ++j) {
            for (int i = 0; i < kFilesPerRestoreFolder; ++i) {
                const std::string k = std::to_string(j * kFilesPerRestoreFolder + i);
                makeOld(root + "/s" + std::to_string(j) + "/f" + k, "file " + k);
            }
        }
        rules.system = {fileRule("s", {root})};
        const JobOutcome done = doJob(rules, {"s"}, bk, false, false, {});
        ASSERT_EQ(done.archives.size(), 1u) << done.detail;
        ASSERT_FALSE(recordForUndo(job, 0, rules, done));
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

// A folder that a restore is filling is moved into a never-touch folder as
// soon as its first file is begun: the restore names nothing there after
// the move, and leaves nothing of its own there.
TEST_F(RaceTest, AFolderMovedIntoAProtectedOneWhileARestoreFillsItGetsNothingMore) {
    int moved = 0;
    for (int round = 0; round < restoreRounds(); ++round) {
        const std::string base = sb.tmp() + "/m" + std::to_string(round);
        const std::string root = base + "/root";
        const std::string prot = test::makeDir(base + "/protected");
        makeOld(prot + "/own", "protected");
        rules.neverTouch = {prot};
        const std::string job = "m" + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(cleanedUp(job, root, backupDir(round)));
        const Racer racer(sb, "movein", {root, prot, std::to_string(kRestoreFolders), "GO", "STOP", "REPORT"}, round);
        racer.go();
        const RestoreOutcome out = restoreJob(job, {}, {});
        const std::vector<std::string> report = racer.finishLines();
        const std::set<std::string> atTheMove(report.begin(), report.end());
        for (const std::string& e : entriesBelow(prot)) {
            EXPECT_TRUE(e == "own" || atTheMove.count(e))
                << e << ": named in the protected folder after the move, round " << round << ": " << out.detail;
            EXPECT_FALSE(fs::path(e).filename().string().starts_with(kRestoreTempPrefix)) << e << ", round " << round;
        }
        for (const auto& line : report) moved += line.find('/') == std::string::npos ? 1 : 0;
    }
    EXPECT_GT(moved, 0) << "no folder was moved while it was filled: the race tested nothing";
}

// The parent of a restore's root is exchanged, again and again, with a link
// of another account's to a folder of a third's: nothing is made or written
// in that folder, whether it holds folders of the tree's names or not, and
// whether the restore finds the root and its folders or makes them again.
TEST_F(RaceTest, ARootsParentExchangedWithAnotherAccountsLinkLeadsTheRestoreNowhereElse) {
    if (!platform::isAdmin()) GTEST_SKIP() << "a folder of daemon's and a link of nobody's need root";
    const passwd* d = ::getpwnam("daemon");
    ASSERT_NE(d, nullptr);
    const uid_t daemonUid = d->pw_uid;
    const gid_t daemonGid = d->pw_gid;
    const passwd* n = ::getpwnam("nobody");
    ASSERT_NE(n, nullptr);
    const uid_t nobodyUid = n->pw_uid;
    const gid_t nobodyGid = n->pw_gid;
    long swaps = 0;
    for (int round = 0; round < restoreRounds(); ++round) {
        const std::string base = test::makeDir(sb.tmp() + "/x" + std::to_string(round));
        const std::string parent = base + "/parent", root = parent + "/cat";
        const std::string theirs = test::makeDir(base + "/theirs");
        if (round % 2 == 1)
            for (int j = 0; j < kRestoreFolders; ++j) test::makeDir(theirs + "/cat/s" + std::to_string(j));
        ASSERT_EQ(::chown(theirs.c_str(), daemonUid, daemonGid), 0);
        for (const auto& e : fs::recursive_directory_iterator(theirs))
            ASSERT_EQ(::lchown(e.path().c_str(), daemonUid, daemonGid), 0);
        const std::string link = base + "/link";
        fs::create_directory_symlink(theirs, link);
        ASSERT_EQ(::lchown(link.c_str(), nobodyUid, nobodyGid), 0);
        const std::string job = "x" + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(cleanedUp(job, root, backupDir(round)));
        if (round % 3 == 0) fs::remove_all(root);
        if (round % 3 == 1)
            for (int j = 0; j < kRestoreFolders; ++j) fs::remove_all(root + "/s" + std::to_string(j));
        const std::set<std::string> before = entriesBelow(theirs);

        const Racer racer(sb, "swap", {parent, link, "GO", "STOP", "REPORT"}, round);
        racer.go();
        const RestoreOutcome out = restoreJob(job, {}, {});
        const std::vector<long> report = racer.finish();
        swaps += report.empty() ? 0 : report[0];
        EXPECT_EQ(entriesBelow(theirs), before) << "round " << round << ": " << out.detail;
        for (const auto& e : fs::recursive_directory_iterator(theirs)) {
            struct stat st{};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, daemonUid) << e.path();
        }
    }
    EXPECT_GT(swaps, 0) << "the racer exchanged nothing: the race tested nothing";
}

}  // namespace
}  // namespace sorvel
