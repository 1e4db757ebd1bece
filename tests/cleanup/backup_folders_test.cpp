// The list of backup folders and the marker inside each: what a job does
// when the list is damaged, gone, or updated by many jobs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "cleanup/backup_folders.h"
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
using test::warnLinesWith;
namespace fs = std::filesystem;

// Fixture whose tests bring the list file or a marker into a chosen state, run doJob, doScan or
// the list functions, and then judge three things: the outcome text, the growth in the number of
// matching WARN lines, and what is left on disk. Each test has its own Sandbox, so a list or
// marker made by one is not seen by another.
class BackupFoldersTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    // The tests delete, overwrite or replace this file directly, behind the engine's back.
    std::string listPath() const { return sb.dataFile(kBackupFoldersFile); }
    Sandbox sb;
};

// A link can be made here (Wine makes none, while saying it did).
bool madeLink(const std::string& target, const std::string& link) {
    // With the error code a refused link gives false instead of an exception. symlink_status looks
    // at the link itself, so a link whose target does not exist still counts as made.
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

TEST_F(BackupFoldersTest, EightAtOnceAllRemembered) {
    // Each round starts from no list; every one of the eight must stay.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Without this the eight entries of the round before would still be there, and a lost
        // update would go unnoticed.
        fs::remove(listPath());
        std::atomic<int> ready{0};
        std::vector<std::thread> jobs;
        for (int i = 0; i < 8; ++i) {
            // The loop variable is captured by value because it changes while the threads run; the
            // rest is shared by reference and outlives them through the joins below.
            jobs.emplace_back([&, i] {
                // A starting gate: each thread counts itself in and spins until all eight have
                // arrived, so that the updates overlap. If two read the same list and each wrote
                // back its own addition, one would be lost and the size below would be 7.
                ++ready;
                while (ready < 8) std::this_thread::yield();
                // The result converts to true when there is an error, so false means the folder
                // was remembered.
                EXPECT_FALSE(rememberBackupFolderPath(sb.root() + "/bk-" + std::to_string(i)));
            });
        }
        for (auto& t : jobs) t.join();
        auto folders = loadBackupFolders();
        ASSERT_TRUE(folders) << folders.error().text();
        EXPECT_EQ(folders->size(), 8u);
    }
}

TEST_F(BackupFoldersTest, AListThatCannotBeReadWholeRefusesEveryDeletionAndIsNeverRewritten) {
    const std::string root = dir("root"), bk = sb.root() + "/bk", oldBk = sb.root() + "/old-backups";
    Rules rules;
    rules.system = {fileRule("a", {root})};
    Rule advanced = fileRule("b", {root});
    advanced.tier = "";  // needs a backup folder
    rules.system.push_back(advanced);
    // The well-formed list from which damaged ones are made. Cutting its last three characters,
    // the quote, the bracket and the brace, leaves the string open.
    const std::string valid = R"({"folders":[")" + oldBk + R"("]})";
    struct Case {
        const char* name;
        std::string content;
    };
    // Several of these are valid JSON, so parsing alone does not find them. With a key given
    // twice, a reader that keeps the last value would see an empty list and forget the old backup
    // folder. The last case is well formed too: a mebibyte of spaces stands before the closing
    // brace, and only the size is wrong.
    const std::vector<Case> cases = {
        {"garbage", "\x01\x02 not json"},
        {"cut short", valid.substr(0, valid.size() - 3)},
        {"empty", ""},
        {"null", "null"},
        {"a list at the top", R"([")" + oldBk + R"("])"},
        {"folders of the wrong type", R"({"folders":")" + oldBk + R"("})"},
        {"a folder of the wrong type", R"({"folders":[")" + oldBk + R"(",7]})"},
        {"a key given twice", R"({"folders":[")" + oldBk + R"("],"folders":[]})"},
        {"a key given twice in another case", R"({"folders":[")" + oldBk + R"("],"FOLDERS":[]})"},
        {"another program's file", R"({"server":"https://x","token":"t"})"},
        {"more than the list", R"({"folders":[")" + oldBk + R"("],"extra":1})"},
        {"a folder that is not a full path", R"({"folders":["backups"]})"},
        {"larger than the program writes", R"({"folders":[")" + oldBk + R"("])" + std::string(1 << 20, ' ') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeOld(root + "/f.log", "data");
        test::writeText(listPath(), c.content);
        // A dry run must report the same refusal as a real one, and write the same single warning.
        for (const bool dryRun : {false, true}) {
            const int warnsBefore = warnLinesWith("backups.json cannot be read whole");
            // The third id has no rule, and is still reported as unknown beside the two refused
            // for the list.
            const JobOutcome out = doJob(rules, {"a", "b", "nope"}, bk, false, dryRun, nullptr);
            EXPECT_EQ(out.detail, "a backup list damaged, nothing deleted; b backup list damaged, nothing deleted; "
                                  "nope unknown");
            EXPECT_EQ(out.freed, 0);
            // One line per job, naming the file and none of its folders.
            EXPECT_EQ(warnLinesWith("backups.json cannot be read whole"), warnsBefore + 1);
            // Compared with zero, not with an earlier count, since no line of this whole test may
            // name that folder.
            EXPECT_EQ(warnLinesWith(oldBk), 0);
        }
        EXPECT_EQ(readText(root + "/f.log"), "data");
        EXPECT_EQ(readText(listPath()), c.content) << "never rewritten";
        EXPECT_FALSE(exists(bk)) << "no backup was begun";
        EXPECT_FALSE(loadBackupFolders());
        EXPECT_TRUE(rememberBackupFolderPath(bk)) << "an update refuses too";
        EXPECT_EQ(readText(listPath()), c.content);
    }

    // Not a plain file: a folder, and a link to a good list.
    fs::remove(listPath());
    // The folder stays empty, so the plain remove after the check can take it away again.
    test::makeDir(listPath());
    // No backup folder is given here: a deletion without a backup depends on a readable list too.
    EXPECT_EQ(doJob(rules, {"a"}, "", false, false, nullptr).detail, "a backup list damaged, nothing deleted");
    fs::remove(listPath());
    test::writeText(sb.root() + "/elsewhere.json", valid);
    // The target holds a valid list, so the refusal can come only from the entry being a link.
    if (madeLink(sb.root() + "/elsewhere.json", listPath())) {
        EXPECT_EQ(doJob(rules, {"a"}, "", false, false, nullptr).detail, "a backup list damaged, nothing deleted");
        EXPECT_TRUE(fs::is_symlink(listPath()));
    }
    EXPECT_EQ(readText(root + "/f.log"), "data");

    // Mended (here: removed), the job goes ahead, and the list starts anew.
    fs::remove(listPath());
    EXPECT_EQ(doJob(rules, {"b"}, bk, false, false, nullptr).detail, "b removed 1 of 1");
    // The list holds the resolved path of the folder, hence canonical on the expected side, and
    // nothing from the damaged lists tried before.
    EXPECT_EQ(loadBackupFolders().value(), std::vector<std::string>{fs::canonical(bk).string()});
}

TEST_F(BackupFoldersTest, EachBackupFolderGetsAPrivateMarkerBeforeItsFirstArchive) {
    // Neither "new" nor "bk" exists yet, so the job has to make both levels.
    const std::string root = dir("root"), bk = sb.root() + "/new/bk";
    makeOld(root + "/f.log", "data");
    Rules rules;
    rules.system = {fileRule("a", {root})};
    EXPECT_EQ(doJob(rules, {"a"}, bk, false, false, nullptr).detail, "a removed 1 of 1");
    const std::string marker = bk + "/" + std::string(kBackupMarkerName);
    // Checked without following links, so a link to a plain file would not pass.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
    // Windows keeps no modes; its layer gives the file an owner-only descriptor.
    if (platform::systemName() != "windows") EXPECT_EQ(test::modeOf(marker), 0600u);
    EXPECT_EQ(test::archivedFiles(bk).at("f0/f.log"), "data");
    // A second job finds it and leaves it as it is.
    test::writeText(marker, "kept");
    // The first job deleted f.log, so this is the one file the second job finds.
    makeOld(root + "/g.log", "more");
    EXPECT_EQ(doJob(rules, {"a"}, bk, false, false, nullptr).detail, "a removed 1 of 1");
    EXPECT_EQ(readText(marker), "kept");
}

TEST_F(BackupFoldersTest, TheMarkerProtectsABackupFolderWhenTheListIsGone) {
    // The backup folder lies inside the folder that the second rule cleans.
    const std::string src = dir("src"), root = dir("root"), bk = root + "/backups";
    makeOld(src + "/a.log", "only copy");
    makeOld(root + "/junk.log", "junk");
    Rules rules;
    rules.system = {fileRule("src", {src}), fileRule("root", {root})};
    EXPECT_EQ(doJob(rules, {"src"}, bk, false, false, nullptr).detail, "src removed 1 of 1");
    // Lost, or restored from an older copy of the data directory.
    fs::remove(listPath());
    // Index 1 is the "root" rule, as items come in the order of the rules.
    EXPECT_EQ(doScan(rules, false, nullptr).at(1).count, 1) << "only the junk is counted";
    // With only the marker left, the backup folder alone is spared and the rest of the root is
    // cleaned.
    EXPECT_EQ(doJob(rules, {"root"}, "", false, false, nullptr).detail, "root removed 1 of 1");
    EXPECT_FALSE(exists(root + "/junk.log"));
    EXPECT_EQ(test::archivedFiles(bk).at("f0/a.log"), "only copy");
}

TEST_F(BackupFoldersTest, AMarkerNameThatIsNotAPlainFileFailsTheBackup) {
    const std::string root = dir("root"), target = sb.root() + "/target.txt";
    Rules rules;
    rules.system = {fileRule("a", {root})};
    struct Case {
        const char* name;
        std::function<bool(const std::string& marker)> plant;  // false: cannot be made here
    };
    // Writing a marker through the first link would change the target file; through the second it
    // would create the missing one. Both are checked after the job.
    const std::vector<Case> cases = {
        {"a folder", [](const std::string& m) { return fs::create_directory(m); }},
        {"a link to a file", [&](const std::string& m) { return madeLink(target, m); }},
        {"a link to nothing", [&](const std::string& m) { return madeLink(sb.root() + "/nothing", m); }},
    };
    int planted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that an entry planted earlier cannot cause the failure.
        const std::string bk = dir(std::string("bk-") + c.name);
        test::writeText(target, "target");
        makeOld(root + "/f.log", "data");
        if (!c.plant(bk + "/" + std::string(kBackupMarkerName))) continue;
        ++planted;
        const int warnsBefore = warnLinesWith("backup folder not usable");
        EXPECT_EQ(doJob(rules, {"a"}, bk, false, false, nullptr).detail, "a backup verify FAILED, nothing deleted");
        EXPECT_EQ(warnLinesWith("backup folder not usable"), warnsBefore + 1);
        EXPECT_EQ(readText(root + "/f.log"), "data");
        EXPECT_EQ(readText(target), "target") << "never written through";
        EXPECT_FALSE(exists(sb.root() + "/nothing"));
        EXPECT_TRUE(test::archivedFiles(bk).empty());
        EXPECT_TRUE(loadBackupFolders().value().empty()) << "not remembered either";
    }
    // Guards against a run in which each case was skipped and nothing was tested.
    EXPECT_GE(planted, 1) << "a folder can always be planted";
}

// A data folder with no room left cannot take the list of backup folders:
// the job says that, not that the backup failed, and deletes nothing.
TEST_F(BackupFoldersTest, ADataFolderThatCannotBeWrittenIsSaidAsSuch) {
    if (platform::systemName() == "windows" || !platform::isAdmin())
        GTEST_SKIP() << "a full data folder is mounted, which needs root on Linux";
    // The data folder must exist before the mount, which then covers it with a file system of 64
    // KiB.
    const test::Mount small = test::Mount::tmpfs(test::makeDir(sb.dataDir()), "64k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    const std::string root = dir("root");
    makeOld(root + "/f.log", "data");
    Rules rules;
    rules.system = {fileRule("a", {root})};
    // The job's lock is there already; then nothing more fits.
    test::writeText(sb.dataFile("job.lock"), "");
    {
        // At 4096 bytes a piece, at most 16 fit. Flushing after each makes a full disk show at
        // once as a stream error, which ends the loop; the scope closes the file before the job
        // starts.
        const std::string filler(4096, 'x');
        std::ofstream out(sb.dataFile("fill"));
        while (out << filler) out.flush();
    }
    // The backup folder is outside the full file system, so the list is what cannot be stored.
    EXPECT_EQ(doJob(rules, {"a"}, dir("bk"), false, false, nullptr).detail,
              "a the data folder cannot be written, nothing deleted");
    EXPECT_EQ(readText(root + "/f.log"), "data");
}

}  // namespace
}  // namespace sorvel
