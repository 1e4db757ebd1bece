// The deletion on real trees, tried where it lost or hid files before:
// stacked file systems, an in-use test that could not be made, a folder
// moved into protection while it is emptied, stop signals and kills while
// files are set aside, and every name to go back under taken.
#include <gtest/gtest.h>

#include <set>

#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "cleanup/backup_folders.h"
#include "cleanup/deletion.h"
#include "cleanup/guard.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "tests/cleanup/tree.h"
#include "tests/support/mount.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeOld;
using test::readText;
using test::Sandbox;
namespace fs = std::filesystem;

bool isRoot() { return ::geteuid() == 0; }

// Folders of this program's own that set files aside, anywhere below.
int setAsideFoldersUnder(const std::string& dir) {
    int n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && platform::Folder::isSetAsideFolder(it->path().filename().string())) ++n;
    return n;
}

// Once the deletion has begun, or after two seconds: f0 is the first name
// taken, since names sort byte by byte.
void waitForTheFirstFileTaken(const std::string& d) {
    for (int i = 0; i < 20000 && exists(d + "/f0"); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

class DeletionTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    JobOutcome job(const std::vector<std::string>& paths) {
        rules.system = {fileRule("s", paths)};
        return doJob(rules, {"s"}, "", false, false, nullptr);
    }
    // Runs the job on `d` in a child process and sends it `signal` at most
    // `withinMs` after its deletion has begun. Answers the child's wait
    // status; it exits 3 when its detail says it was stopped.
    int signalDuringTheDeletion(const std::string& d, int signal, int withinMs, std::mt19937& rng) {
        rules.system = {fileRule("s", {d})};
        const pid_t pid = ::fork();
        if (pid == 0) {
            const JobOutcome out = doJob(rules, {"s"}, "", false, false, nullptr);
            ::_exit(out.detail.find("(stopped)") != std::string::npos ? 3 : 0);
        }
        waitForTheFirstFileTaken(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % withinMs));
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    // `count` old files named f<i> with the content "file <i>".
    std::string tree(const std::string& name, int count) {
        const std::string d = dir(name);
        for (int i = 0; i < count; ++i) makeOld(d + "/f" + std::to_string(i), "file " + std::to_string(i));
        return d;
    }
    Sandbox sb;
    Rules rules;
};

// ------------------------------------------------------ stacked file systems

// The merged view of an overlay is a file system of its own whose files
// live, and are opened, in its upper folder too: no place test or lease on
// the merged view can see that the upper folder is protected, or in use.
TEST_F(DeletionTest, AnOverlayIsNeverCleaned) {
    if (!isRoot()) GTEST_SKIP() << "mounting an overlay needs root";
    const std::string lower = tree("lower", 2), upper = dir("upper"), work = dir("work"), merged = dir("merged");
    makeOld(upper + "/precious.doc", "precious");
    rules.neverTouch = {upper};
    const test::Mount overlay = test::Mount::overlay(lower, upper, work, merged);
    if (!overlay.mounted()) GTEST_SKIP() << "this kernel does not mount overlays here";

    const int warnsBefore = test::warnLinesWith("kind overlay");
    EXPECT_EQ(job({merged}).detail, "s nothing to remove");
    EXPECT_EQ(readText(upper + "/precious.doc"), "precious");
    EXPECT_EQ(readText(lower + "/f0"), "file 0");
    EXPECT_EQ(test::warnLinesWith("kind overlay"), warnsBefore + 1);
    // A sub-folder of the merged view given as a root of its own is the same file system.
    test::makeDir(upper + "/sub");
    makeOld(upper + "/sub/letter.doc", "letter");
    EXPECT_EQ(job({merged + "/sub"}).detail, "s nothing to remove");
    EXPECT_EQ(readText(upper + "/sub/letter.doc"), "letter");
    EXPECT_EQ(doScan(rules, false, nullptr).at(0).count, 0) << "nothing of it is measured either";
}

// Archives that may be the only copy of what a job deletes never go onto a
// stacked file system, not even into a folder still to be made there.
TEST_F(DeletionTest, ABackupFolderOnAnOverlayStopsTheCategory) {
    if (!isRoot()) GTEST_SKIP() << "mounting an overlay needs root";
    const std::string lower = dir("blower"), upper = dir("bupper"), work = dir("bwork"), merged = dir("bmerged");
    const test::Mount overlay = test::Mount::overlay(lower, upper, work, merged);
    if (!overlay.mounted()) GTEST_SKIP() << "this kernel does not mount overlays here";
    const std::string d = tree("cleaned", 2);
    rules.system = {fileRule("s", {d})};
    for (const std::string& bk : {merged, merged + "/new/folder"}) {
        EXPECT_EQ(doJob(rules, {"s"}, bk, false, false, nullptr).detail, "s backup verify FAILED, nothing deleted") << bk;
        EXPECT_EQ(readText(d + "/f0"), "file 0");
    }
    EXPECT_FALSE(exists(merged + "/new")) << "nothing is made there either";
}

// ------------------------------------------------------------ in-use test

// Runs `work` in a child process without the right to lease other
// accounts' files, and answers its exit status.
int withoutLeaseRight(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &head, data) != 0) ::_exit(90);
        data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
        data[CAP_LEASE / 32].permitted &= ~(1u << (CAP_LEASE % 32));
        if (::syscall(SYS_capset, &head, data) != 0) ::_exit(91);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without the right to lease another account's file there is no telling
// whether somebody has it open: it counts as in use, never as free.
TEST_F(DeletionTest, AFileWhoseInUseTestCannotBeMadeStays) {
    if (!isRoot()) GTEST_SKIP() << "a file of another account needs root to make";
    const std::string d = tree("theirs", 2);
    for (const char* f : {"/f0", "/f1"}) ASSERT_EQ(::chown((d + f).c_str(), 65534, 65534), 0);
    // f0 is open for writing in another process; f1 is open nowhere.
    const test::FileHolder holder(sb, d + "/f0");
    rules.system = {fileRule("s", {d})};
    const int status = withoutLeaseRight([&] {
        const JobOutcome out = doJob(rules, {"s"}, "", false, false, nullptr);
        return out.detail == "s nothing to remove" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readText(d + "/f0"), "file 0");
    EXPECT_EQ(readText(d + "/f1"), "file 1");
    EXPECT_EQ(setAsideFoldersUnder(d), 0);
}

// ------------------------------------------------ moved while it is emptied

// A folder moved into a never-touch folder right after its first file has
// gone: nothing more is deleted in it.
TEST_F(DeletionTest, AFolderMovedIntoProtectionWhileEmptiedKeepsItsFiles) {
    constexpr int kFiles = 3000;
    const std::string prot = dir("protected");
    rules.neverTouch = {prot};
    int raced = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string parent = dir("cache" + std::to_string(round));
        const std::string d = parent + "/d";
        test::makeDir(d);
        for (int i = 0; i < kFiles; ++i) makeOld(d + "/f" + std::to_string(i), "x");
        const std::string moved = prot + "/d" + std::to_string(round);
        std::atomic<int> atMove{-1}, heldAtMove{-1};
        std::thread mover([&] {
            // f0 is taken first: names sort byte by byte.
            while (exists(d + "/f0")) std::this_thread::yield();
            fs::rename(d, moved);
            // By name, as a file keeps its name when set aside: one moved
            // aside while the folder is read is counted once.
            std::set<std::string> standing, held;
            for (const auto& e : fs::directory_iterator(moved)) {
                if (e.is_regular_file()) standing.insert(e.path().filename().string());
                else if (platform::Folder::isSetAsideFolder(e.path().filename().string()))
                    for (const auto& f : fs::directory_iterator(e.path())) held.insert(f.path().filename().string());
            }
            atMove = static_cast<int>(standing.size());
            held.insert(standing.begin(), standing.end());
            heldAtMove = static_cast<int>(held.size()) - atMove;
        });
        rules.system = {fileRule("s", {parent})};
        (void)doJob(rules, {"s"}, "", false, false, nullptr);
        mover.join();
        int left = 0;
        for (const auto& e : fs::directory_iterator(moved)) left += e.is_regular_file() ? 1 : 0;
        // Whatever stood in the folder when it was moved is there still,
        // back under its own name; of the files set aside then, only those
        // of the batches under way may be gone.
        EXPECT_GE(left, atMove.load());
        EXPECT_GT(left, atMove + heldAtMove - 100) << "files were set aside when it moved, and must all be back";
        EXPECT_EQ(setAsideFoldersUnder(moved), 0);
        raced += atMove + heldAtMove > 1000 ? 1 : 0;
    }
    EXPECT_GT(raced, 0) << "the folder was emptied before it moved in every round: the race tested nothing";
}

// ------------------------------------------------- stops, kills, put back

// Every file of the tree is either deleted or back under its own name, and
// no private folder is left.
void expectNothingHidden(const std::string& d, int count, int* deleted) {
    for (int i = 0; i < count; ++i) {
        const std::string f = d + "/f" + std::to_string(i);
        if (exists(f)) EXPECT_EQ(readText(f), "file " + std::to_string(i)) << f;
        else ++*deleted;
    }
    EXPECT_EQ(setAsideFoldersUnder(d), 0);
}

// A stop signal (a shutdown, a time-out) ends the deletion between batches
// with every held file back under its own name.
TEST_F(DeletionTest, AStopSignalPutsEveryHeldFileBack) {
    constexpr int kFiles = 5000;  // enough that a deletion lasts beyond the hold
    std::mt19937 rng(7);
    int deleted = 0, stopped = 0;
    for (int round = 0; round < 4; ++round) {
        const std::string d = tree("stop" + std::to_string(round), kFiles);
        const int status = signalDuringTheDeletion(d, SIGTERM, 30, rng);
        ASSERT_TRUE(WIFEXITED(status)) << "the job must end by itself, files back, not die with the signal";
        stopped += WEXITSTATUS(status) == 3 ? 1 : 0;
        expectNothingHidden(d, kFiles, &deleted);
    }
    EXPECT_GT(stopped, 0) << "no round was stopped while deleting: the test tested nothing";
}

// A kill cannot be caught: what it leaves set aside goes back under its own
// names at the next walk of the folder, with one WARN line, and is never
// measured or deleted meanwhile.
TEST_F(DeletionTest, FilesLeftSetAsideByAKillGoBackAtTheNextWalk) {
    constexpr int kFiles = 5000;  // enough that a deletion lasts beyond the hold
    std::mt19937 rng(11);
    int deleted = 0, leftAside = 0;
    for (int round = 0; round < 6; ++round) {
        const std::string d = tree("kill" + std::to_string(round), kFiles);
        (void)signalDuringTheDeletion(d, SIGKILL, 40, rng);
        const int aside = setAsideFoldersUnder(d);
        leftAside += aside;
        // The scan meets the private folders first: it measures none of
        // their files and puts them back, with one line for the category.
        const int warnsBefore = test::warnLinesWith("interrupted clean-up had set aside");
        int remaining = 0;
        for (int i = 0; i < kFiles; ++i) remaining += exists(d + "/f" + std::to_string(i)) ? 1 : 0;
        EXPECT_EQ(static_cast<int>(candidates({}, rules.system[0]).size()), remaining);
        EXPECT_EQ(test::warnLinesWith("interrupted clean-up had set aside"), warnsBefore + (aside > 0 ? 1 : 0));
        expectNothingHidden(d, kFiles, &deleted);
    }
    EXPECT_GT(leftAside, 0) << "no kill came while files were set aside: the test tested nothing";
}

// Set aside in a folder that no rule walks any more: the next scan or job
// finds it from the list that deletions keep, and puts it back.
TEST_F(DeletionTest, FilesLeftSetAsideWhereNoRuleWalksGoBackAtTheNextScan) {
    constexpr int kFiles = 5000;  // enough that a deletion lasts beyond the hold
    std::mt19937 rng(5);
    int leftAside = 0;
    for (int round = 0; round < 4; ++round) {
        const std::string d = tree("gone" + std::to_string(round), kFiles);
        (void)signalDuringTheDeletion(d, SIGKILL, 20, rng);
        leftAside += setAsideFoldersUnder(d);
        Rules elsewhere;
        elsewhere.system = {fileRule("other", {dir("other")})};
        (void)doScan(elsewhere, false, nullptr);
        int deleted = 0;
        expectNothingHidden(d, kFiles, &deleted);
    }
    EXPECT_GT(leftAside, 0) << "no kill came while files were set aside: the test tested nothing";
}

// A folder emptied of its files hands its private folder on to the next
// folder rather than removing it. Wherever a kill leaves one, empty or with
// files in it, the next scan finds it from the list, even with no rule
// walking there: every file is back and no private folder stays behind.
TEST_F(DeletionTest, PrivateFoldersHandedOnAreFoundAfterAKill) {
    constexpr int kFolders = 3000;  // one file each: the deletion lasts beyond the hold
    std::mt19937 rng(13);
    int leftAside = 0;
    for (int round = 0; round < 4; ++round) {
        const std::string d = dir("handed" + std::to_string(round));
        // f0 is taken first, so the kill comes while folders are emptied.
        std::vector<std::string> files = {d + "/f0"};
        for (int i = 1; i < kFolders; ++i)
            files.push_back(test::makeDir(d + "/g" + std::to_string(i)) + "/f" + std::to_string(i));
        for (std::size_t i = 0; i < files.size(); ++i) makeOld(files[i], "file " + std::to_string(i));
        (void)signalDuringTheDeletion(d, SIGKILL, 150, rng);
        leftAside += setAsideFoldersUnder(d);
        Rules elsewhere;
        elsewhere.system = {fileRule("other", {dir("other")})};
        (void)doScan(elsewhere, false, nullptr);
        for (std::size_t i = 0; i < files.size(); ++i)
            if (exists(files[i])) EXPECT_EQ(readText(files[i]), "file " + std::to_string(i)) << files[i];
        EXPECT_EQ(setAsideFoldersUnder(d), 0) << "round " << round;
    }
    EXPECT_GT(leftAside, 0) << "no kill came while private folders stood: the test tested nothing";
}

// When every name a file could go back under is taken, it stays set aside,
// the job says so, and a later walk puts it back once a name is free.
TEST_F(DeletionTest, AFileWithEveryNameTakenGoesBackLater) {
    const std::string d = tree("names", 1);
    auto folder = platform::Folder::open(d, false);
    ASSERT_TRUE(folder);
    auto info = folder->entry("f0");
    ASSERT_TRUE(info);
    platform::HoldOutcome held = folder->hold("f0", info->stamp());
    ASSERT_TRUE(held.file) << held.why;
    test::writeText(d + "/f0", "newcomer");
    for (int k = 1; k <= 100; ++k) test::writeText(d + "/f0.kept-" + std::to_string(k), "taken");
    EXPECT_FALSE(held.file->putBack());
    held.file.reset();
    folder = platform::Folder::open(d, false);  // the private folder stays with the file in it
    ASSERT_EQ(setAsideFoldersUnder(d), 1);

    // Nothing set aside is measured, and while no name is free it stays.
    EXPECT_EQ(sumDir(d).files, 101);
    ASSERT_EQ(setAsideFoldersUnder(d), 1);
    fs::remove(d + "/f0.kept-37");
    EXPECT_EQ(sumDir(d).files, 100) << "put back during this walk, counted at the next";
    EXPECT_EQ(readText(d + "/f0.kept-37"), "file 0");
    EXPECT_EQ(setAsideFoldersUnder(d), 0);
}

// A folder named like this program's private folders that this program did
// not make (another account's, or open to others) is passed over whole:
// nothing in it is measured, selected, deleted or moved. One of our own
// gives back its plain files only; links and folders stay where they are.
TEST_F(DeletionTest, APlantedPrivateFolderIsPassedOver) {
    const std::string d = tree("planted", 1);
    const std::string open = d + "/.sorvel-0123456789abcdef";
    test::makeDir(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    makeOld(open + "/open.log", "open");
    const std::string ours = d + "/.sorvel-00000000000000aa";
    test::makeDir(ours + "/inner");
    fs::permissions(ours, fs::perms::owner_all);
    makeOld(ours + "/inside.log", "inside");
    fs::create_symlink(d + "/f0", ours + "/link");
    std::string foreign;
    if (isRoot()) {
        foreign = d + "/.sorvel-fedcba9876543210";
        test::makeDir(foreign);
        fs::permissions(foreign, fs::perms::owner_all);
        makeOld(foreign + "/theirs.log", "theirs");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    const int warnsBefore = test::warnLinesWith("named as this program's own");
    EXPECT_EQ(job({d}).detail, "s removed 1 of 1");
    EXPECT_FALSE(exists(d + "/f0"));
    EXPECT_EQ(readText(open + "/open.log"), "open");
    EXPECT_FALSE(exists(d + "/open.log"));
    if (!foreign.empty()) {
        EXPECT_EQ(readText(foreign + "/theirs.log"), "theirs");
        EXPECT_FALSE(exists(d + "/theirs.log"));
    }
    EXPECT_GT(test::warnLinesWith("named as this program's own"), warnsBefore);
    EXPECT_EQ(readText(d + "/inside.log"), "inside") << "a plain file goes back, and is not taken in that walk";
    EXPECT_TRUE(fs::is_symlink(ours + "/link"));
    EXPECT_TRUE(fs::is_directory(ours + "/inner"));
}

// ------------------------------------------------------------ backup folders

// A folder that holds the backups' marker is never walked, however it is
// reached, even when the list of backup folders is gone.
TEST_F(DeletionTest, AFolderWithTheBackupMarkerIsNeverWalked) {
    const std::string root = tree("root", 1);
    const std::string bk = dir("root/backups");
    makeOld(bk + "/s-20260101-000000.zip", "archive");
    test::writeText(bk + "/" + std::string(kBackupMarkerName), "");
    EXPECT_EQ(job({root}).detail, "s removed 1 of 1");
    EXPECT_EQ(readText(bk + "/s-20260101-000000.zip"), "archive");
    // As a root, or a folder inside it as a root.
    test::makeDir(bk + "/old");
    makeOld(bk + "/old/s-20250101-000000.zip", "older");
    for (const std::string& r : {bk, bk + "/old"}) EXPECT_EQ(job({r}).detail, "s nothing to remove") << r;
    EXPECT_EQ(readText(bk + "/old/s-20250101-000000.zip"), "older");
}

}  // namespace
}  // namespace sorvel
