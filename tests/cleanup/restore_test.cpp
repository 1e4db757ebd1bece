// Taking a clean-up back, on real trees and the archives the real backup
// wrote: what comes back and where, and every way an archive, a record or
// the place on the disk can say no.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.h"
#include "cleanup/job.h"
#include "cleanup/restore.h"
#include "cleanup/undo_record.h"
#include "tests/cleanup/archive.h"
#include "tests/cleanup/tree.h"
#include "tests/support/mount.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeDir;
using test::makeFile;
using test::readText;
using test::Sandbox;
using test::zipsUnder;
namespace fs = std::filesystem;

constexpr std::int64_t kJobTime = 1'700'000'000;

bool onWindows() { return platform::systemName() == "windows"; }

struct Stamp {
    std::int64_t sec = 0;
    std::int32_t nsec = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path) {
    auto info = platform::pathInfo(path, false);
    return info ? Stamp{info->modifiedSec, info->modifiedNsec} : Stamp{};
}

// Files whose names start with the temporary prefix anywhere below.
std::vector<std::string> temporariesBelow(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind(kRestoreTempPrefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)platform::makeDirs(sb.dataDir(), 0700);
        root = makeDir(sb.tmp() + "/cache");
        backups = sb.tmp() + "/backups";
    }

    // A file of the tree, last modified at a time with nanoseconds, so that
    // putting the time back shows to the nanosecond where the disk keeps it.
    std::string file(const std::string& rel, const std::string& content, int age = 1) {
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(kJobTime - age * 86400)) +
                          std::chrono::nanoseconds(123456700 + age);
        return makeFile(root + "/" + rel, content, when);
    }

    // The clean-up as the check cycle runs it, the record kept as it goes.
    JobOutcome cleanUp(const std::string& jobId, const std::string& backupDir) {
        rules.system = {fileRule("cache", {root})};
        JobProgress keep = [&](const JobOutcome& o) {
            EXPECT_FALSE(recordForUndo(jobId, kJobTime, rules, o));
            return true;
        };
        return doJob(rules, {"cache"}, backupDir, false, false, nullptr, keep);
    }

    // The next case of a table starts from an empty tree and no archive.
    void freshTree() {
        fs::remove_all(root);
        fs::remove_all(backups);
        makeDir(root);
    }

    RestoreOutcome restore(const std::string& jobId, RestoreOptions options = {}) {
        return restoreJob(jobId, options, nullptr);
    }

    std::string onlyArchive() {
        const auto zips = zipsUnder(backups);
        EXPECT_EQ(zips.size(), 1u);
        return zips.empty() ? std::string() : zips[0];
    }

    Sandbox sb;
    Rules rules;
    std::string root, backups;
};

// Three files in three folders, one of them removed whole since: all come
// back with their content, names and times; the folder is made again for
// the user alone, and the archive stays.
TEST_F(RestoreTest, PutsEveryFileBackWithItsContentNameAndTime) {
    const std::vector<std::pair<std::string, std::string>> tree = {
        {"a.log", "alpha"}, {"sub/b.txt", std::string(70000, 'b')}, {"sub/deep/c.dat", test::randomBytes(30000)}};
    std::vector<Stamp> times;
    for (std::size_t i = 0; i < tree.size(); ++i) times.push_back(stampOf(file(tree[i].first, tree[i].second, int(i) + 1)));
    // Modes of their own, which the restore gives back.
    if (!onWindows()) {
        fs::permissions(root + "/sub", fs::perms(0750));
        fs::permissions(root + "/sub/deep", fs::perms(0711));
        fs::permissions(root + "/a.log", fs::perms(0640));
    }
    const JobOutcome done = cleanUp("j1", backups);
    ASSERT_EQ(done.detail, "cache removed 3 of 3");
    EXPECT_TRUE(undoableNow("j1"));
    fs::remove_all(root + "/sub");

    const RestoreOutcome out = restore("j1");
    EXPECT_EQ(out.detail, "restored 3 of 3");
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const std::string path = root + "/" + tree[i].first;
        ASSERT_TRUE(exists(path)) << path;
        EXPECT_EQ(readText(path), tree[i].second) << path;
        EXPECT_EQ(stampOf(path), times[i]) << path;
    }
    if (!onWindows()) {
        EXPECT_EQ(test::modeOf(root + "/sub"), 0750u);
        EXPECT_EQ(test::modeOf(root + "/sub/deep"), 0711u);
        EXPECT_EQ(test::modeOf(root + "/a.log"), 0640u);
        EXPECT_EQ(test::modeOf(sb.dataFile(kUndoRecordFile)), 0600u);
    }
    EXPECT_EQ(zipsUnder(backups).size(), 1u) << "the archive stays";
    EXPECT_TRUE(temporariesBelow(root).empty());
    EXPECT_TRUE(undoableJobs().empty()) << "a job put back whole is no longer offered";

    // Again: every file is there already, and nothing is doubled.
    EXPECT_EQ(restore("j1").detail, "restored 0 of 3; 3 already in place");
    EXPECT_FALSE(exists(root + "/a.log.restored-1"));
}

// A dry run says where each entry would go and writes nothing, not even a
// folder that is missing.
TEST_F(RestoreTest, ADryRunShowsWhereEachFileWouldGoAndWritesNothing) {
    file("a.log", "a");
    file("sub/b.log", "b");
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 2 of 2");
    fs::remove_all(root + "/sub");
    file("a.log", "a newer file of that name");
    RestoreOptions dry;
    dry.dryRun = true;
    const RestoreOutcome out = restore("j1", dry);
    EXPECT_EQ(out.detail, "dry run: would restore 2 of 2; 1 kept beside their new namesakes");
    // In the system's own spelling, as the record keeps the places.
    const auto noted = loadUndoJob("j1");
    ASSERT_TRUE(noted && *noted && (*noted)->archives.size() == 1);
    const std::string zip = (*noted)->archives[0].path;
    const std::string rootAsKept = (*noted)->archives[0].folders[0].root;
    EXPECT_EQ(out.plan, (std::vector<std::string>{
                            zip + " f0/a.log -> " + platform::joinPath(rootAsKept, "a.log.restored-1"),
                            zip + " f1/b.log -> " + platform::joinPath(platform::joinPath(rootAsKept, "sub"), "b.log")}));
    EXPECT_FALSE(exists(root + "/sub"));
    EXPECT_FALSE(exists(root + "/a.log.restored-1"));
    EXPECT_EQ(readText(root + "/a.log"), "a newer file of that name");
}

// A file of the same name made meanwhile is never written over: the
// restored one goes beside it, under the first free name.
TEST_F(RestoreTest, AnExistingNamesakeIsKeptAndTheFileGoesBesideIt) {
    struct Case {
        const char* name;
        std::vector<std::string> there;  // made after the clean-up
        std::string want;                // where the file comes back
        std::string detail;
    } cases[] = {
        {"the name is free", {}, "a.log", "restored 1 of 1"},
        {"a namesake", {"a.log"}, "a.log.restored-1", "restored 1 of 1; 1 kept beside their new namesakes"},
        {"a namesake and a first restored copy", {"a.log", "a.log.restored-1"}, "a.log.restored-2",
         "restored 1 of 1; 1 kept beside their new namesakes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshTree();
        const Stamp t = stampOf(file("a.log", "the original"));
        const std::string job = "j" + std::to_string(++n);
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 1 of 1") << c.name;
        for (const auto& name : c.there) makeFile(root + "/" + name, "made meanwhile: " + name);
        EXPECT_EQ(restore(job).detail, c.detail) << c.name;
        EXPECT_EQ(readText(root + "/" + c.want), "the original") << c.name;
        EXPECT_EQ(stampOf(root + "/" + c.want), t) << c.name;
        for (const auto& name : c.there) EXPECT_EQ(readText(root + "/" + name), "made meanwhile: " + name) << c.name;
    }
}

// The restore refuses whole, with a detail that says why, when the record
// cannot tell it what to do; nothing is written.
TEST_F(RestoreTest, RefusalsOfTheWholeJob) {
    file("a.log", "a");
    ASSERT_EQ(cleanUp("backed", backups).detail, "cache removed 1 of 1");
    file("b.log", "b");
    ASSERT_EQ(cleanUp("unbacked", "").detail, "cache removed 1 of 1");
    EXPECT_FALSE(undoableNow("unbacked"));
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string job;
        std::string detail;
    } cases[] = {
        {"another PC's job", [] {}, "elsewhere", "nothing restored: this PC has no record of that clean-up"},
        {"a job without a backup", [] {}, "unbacked",
         "nothing restored: that clean-up kept no backup of what it deleted"},
        {"a damaged record", [&] { test::writeText(sb.dataFile(kUndoRecordFile), R"({"jobs":[{"job":"backed",)"); },
         "backed", "nothing restored: this PC's record of its clean-ups cannot be read"},
        {"a record of another shape", [&] { test::writeText(sb.dataFile(kUndoRecordFile), R"({"jobs":{"job":1}})"); },
         "backed", "nothing restored: this PC's record of its clean-ups cannot be read"},
    };
    for (const Case& c : cases) {
        c.before();
        const RestoreOutcome out = restore(c.job);
        EXPECT_TRUE(out.refused) << c.name;
        EXPECT_EQ(out.detail, c.detail) << c.name;
        EXPECT_FALSE(exists(root + "/a.log")) << c.name;
        EXPECT_FALSE(exists(root + "/b.log")) << c.name;
    }
}

// One entry damaged in the archive: nothing is written for it, the others
// come back, and the detail counts it.
TEST_F(RestoreTest, ADamagedEntryIsLeftOutAndTheRestComeBack) {
    file("a.log", "a");
    const std::string big = test::randomBytes(40000, 3);  // stored as it is: a flipped byte fails only the CRC-32
    file("b.bin", big);
    file("c.log", "c");
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 3 of 3");
    const std::string zip = onlyArchive();
    std::string bytes = readText(zip);
    const auto at = bytes.find("f1/b.bin");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 8 + 1000] ^= 0x55;
    test::writeText(zip, bytes);

    EXPECT_EQ(restore("j1").detail, "restored 2 of 3; 1 damaged in the archive, not restored");
    EXPECT_EQ(readText(root + "/a.log"), "a");
    EXPECT_EQ(readText(root + "/c.log"), "c");
    EXPECT_FALSE(exists(root + "/b.bin"));
    EXPECT_TRUE(temporariesBelow(root).empty());
    EXPECT_FALSE(undoableJobs().empty()) << "not put back whole: still offered";
}

// The archive is gone, or another zip stands in its place: none of its
// entries is written.
TEST_F(RestoreTest, AGoneOrReplacedArchiveIsRefusedWhole) {
    struct Case {
        const char* name;
        std::function<void(const std::string& zip)> change;
        std::string detail;
    } cases[] = {
        {"gone", [](const std::string& zip) { fs::remove(zip); }, "restored 0 of 2; 2 not restored: their archive is gone"},
        {"not a zip", [](const std::string& zip) { test::writeText(zip, "not a zip at all"); },
         "restored 0 of 2; 2 damaged in the archive, not restored"},
        {"another zip with the same names and sizes",
         [](const std::string& zip) {
             fs::remove(zip);
             int err = 0;
             zip_t* z = zip_open(zip.c_str(), ZIP_CREATE, &err);
             ASSERT_TRUE(z);
             for (const char* name : {"f0/a.log", "f1/b.log"}) {
                 zip_source_t* s = zip_source_buffer(z, "z", 1, 0);
                 ASSERT_GE(zip_file_add(z, name, s, ZIP_FL_ENC_UTF_8), 0);
             }
             ASSERT_EQ(zip_close(z), 0);
         },
         "restored 0 of 2; 2 not restored: their archive is not the one this clean-up wrote"},
        {"the same zip with an entry left out",
         [](const std::string& zip) {
             int err = 0;
             zip_t* z = zip_open(zip.c_str(), 0, &err);
             ASSERT_TRUE(z);
             ASSERT_EQ(zip_delete(z, 1), 0);
             ASSERT_EQ(zip_close(z), 0);
         },
         "restored 0 of 2; 2 not restored: their archive is not the one this clean-up wrote"},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshTree();
        file("a.log", "a");
        file("b.log", "b");
        const std::string job = "j" + std::to_string(++n);
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 2 of 2") << c.name;
        c.change(onlyArchive());
        EXPECT_EQ(restore(job).detail, c.detail) << c.name;
        EXPECT_FALSE(exists(root + "/a.log")) << c.name;
        EXPECT_FALSE(exists(root + "/b.log")) << c.name;
    }
}

// An entry whose name leads out of its folder is refused; the other entries
// of the same archive still come back.
TEST_F(RestoreTest, EntriesNamedOutOfTheirFolderAreRefused) {
    const char* names[] = {"../escaped", "f0/../../escaped", "/tmp/escaped", "C:escaped", "f0\\..\\..\\escaped"};
    int n = 0;
    for (const char* evil : names) {
        freshTree();
        file("a.log", "a");
        file("b.log", "b");
        const std::string job = "j" + std::to_string(++n);
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 2 of 2") << evil;
        int err = 0;
        zip_t* z = zip_open(onlyArchive().c_str(), 0, &err);
        ASSERT_TRUE(z) << evil;
        ASSERT_EQ(zip_file_rename(z, 0, evil, ZIP_FL_ENC_RAW), 0) << evil << ": " << zip_strerror(z);
        ASSERT_EQ(zip_close(z), 0) << evil;

        EXPECT_EQ(restore(job).detail, "restored 1 of 2; 1 refused for their names in the archive") << evil;
        EXPECT_FALSE(exists(root + "/a.log")) << evil;
        EXPECT_EQ(readText(root + "/b.log"), "b") << evil;
        for (const std::string& place : {sb.tmp() + "/escaped", root + "/escaped", std::string("/tmp/escaped")})
            EXPECT_FALSE(exists(place)) << evil << ": " << place;
    }
}

// A folder on the way replaced by a link into a protected folder: nothing
// is written there, and the files of other folders come back.
TEST_F(RestoreTest, AFolderOnTheWayReplacedByALinkLeadsNowhere) {
    if (onWindows()) GTEST_SKIP() << "links are followed under Wine";
    file("a.log", "a");
    file("sub/b.log", "b");
    const std::string secret = makeDir(sb.tmp() + "/secret");
    rules.neverTouch = {secret};
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 2 of 2");
    fs::remove_all(root + "/sub");
    fs::create_directory_symlink(secret, root + "/sub");

    EXPECT_EQ(restore("j1").detail,
              "restored 1 of 2; 1 refused: their folder is protected or cannot be reached safely");
    EXPECT_EQ(readText(root + "/a.log"), "a");
    EXPECT_TRUE(fs::is_empty(secret));
}

// A root that is protected now, or was when the job ran, gets nothing back.
TEST_F(RestoreTest, AProtectedPlaceGetsNothing) {
    struct Case {
        const char* name;
        bool protectAtJob;  // in the job's own rule set: no, protected only by today's
    } cases[] = {{"protected now", false}, {"protected inside when the job ran", true}};
    int n = 0;
    for (const Case& c : cases) {
        freshTree();
        file("a.log", "a");
        file("keep/b.log", "b");
        const std::string job = "j" + std::to_string(++n);
        rules.neverTouch.clear();
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 2 of 2") << c.name;
        RestoreOptions options;
        options.neverTouch = {root + "/keep"};
        if (c.protectAtJob) {
            // As if the job's rule set had named it: the record keeps it.
            auto noted = loadUndoJob(job);
            ASSERT_TRUE(noted && *noted);
            UndoJob changed = **noted;
            changed.neverTouch = options.neverTouch;
            ASSERT_FALSE(recordUndoJob(changed));
            options.neverTouch.clear();
        }
        // The root contains a protected folder: as a clean-up root, it is not walked.
        EXPECT_EQ(restore(job, options).detail,
                  "restored 0 of 2; 2 refused: their folder is protected or cannot be reached safely")
            << c.name;
        EXPECT_FALSE(exists(root + "/a.log")) << c.name;
        EXPECT_FALSE(exists(root + "/keep/b.log")) << c.name;
    }
}

// A root that lies on a stacked file system now (an overlay mounted over
// it since) gets nothing back: such a file system cannot promise what it
// seems to hold.
TEST_F(RestoreTest, APlaceOnAStackedFileSystemGetsNothing) {
    if (onWindows() || !platform::isAdmin()) GTEST_SKIP() << "mounting an overlay needs root on Linux";
    file("a.log", "a");
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 1 of 1");
    const std::string lower = makeDir(sb.root() + "/lower"), upper = makeDir(sb.root() + "/upper"),
                      work = makeDir(sb.root() + "/work");
    test::Mount stacked = test::Mount::overlay(lower, upper, work, root);
    if (!stacked.mounted()) GTEST_SKIP() << "cannot mount an overlay here";
    EXPECT_EQ(restore("j1").detail, "restored 0 of 1; 1 refused: their folder is protected or cannot be reached safely");
    EXPECT_TRUE(fs::is_empty(upper)) << "nothing written through the overlay";
}

// The disk fills while a file is written: the part written is removed, and
// the files that fit come back.
TEST_F(RestoreTest, AFullDiskRemovesThePartlyWrittenFile) {
    if (onWindows() || !platform::isAdmin()) GTEST_SKIP() << "mounting a small tmpfs needs root on Linux";
    root = makeDir(sb.root() + "/small");
    test::Mount disk = test::Mount::tmpfs(root, "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    file("a.log", "a");
    file("big.bin", test::randomBytes(600 * 1024));
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 2 of 2");
    makeFile(root + "/filler", test::randomBytes(700 * 1024));

    EXPECT_EQ(restore("j1").detail, "restored 1 of 2; 1 could not be written");
    EXPECT_EQ(readText(root + "/a.log"), "a");
    EXPECT_FALSE(exists(root + "/big.bin"));
    EXPECT_TRUE(temporariesBelow(root).empty()) << "the partly written file is gone";
}

// Whether a job can be taken back, as its result tells the website.
TEST_F(RestoreTest, UndoableOnlyWhenEveryDeletedFileIsInAnArchiveThatExists) {
    file("a.log", "a");
    ASSERT_EQ(cleanUp("backed", backups).detail, "cache removed 1 of 1");
    file("b.log", "b");
    ASSERT_EQ(cleanUp("unbacked", "").detail, "cache removed 1 of 1");
    ASSERT_EQ(cleanUp("nothing", backups).detail, "cache nothing to remove");
    EXPECT_TRUE(undoableNow("backed"));
    EXPECT_FALSE(undoableNow("unbacked"));
    EXPECT_FALSE(undoableNow("nothing"));
    EXPECT_FALSE(undoableNow("never seen"));
    const auto offered = undoableJobs();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].job, "backed");
    EXPECT_EQ(bytesOf(offered[0]), 1);
    fs::remove(onlyArchive());
    EXPECT_FALSE(undoableNow("backed"));
}

// The record keeps the newest jobs; the oldest go first.
TEST_F(RestoreTest, TheRecordKeepsTheNewestJobs) {
    const int jobs = static_cast<int>(kUndoJobsKept) + 5;
    auto plainJob = [](const std::string& id, std::int64_t at, bool complete) {
        UndoJob job;
        job.job = id;
        job.at = at;
        job.complete = complete;
        return job;
    };
    for (int i = 0; i < jobs; ++i) ASSERT_FALSE(recordUndoJob(plainJob("j" + std::to_string(i), i, true)));
    auto record = loadUndoRecord();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->jobs.size(), kUndoJobsKept);
    EXPECT_EQ(record->jobs.front().job, "j5");
    EXPECT_EQ(record->jobs.back().job, "j" + std::to_string(jobs - 1));
    // A job noted again replaces its earlier note and becomes the newest.
    ASSERT_FALSE(recordUndoJob(plainJob("j7", 99, false)));
    record = loadUndoRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->jobs.size(), kUndoJobsKept);
    EXPECT_EQ(record->jobs.back().job, "j7");
    EXPECT_EQ(std::count_if(record->jobs.begin(), record->jobs.end(), [](const UndoJob& j) { return j.job == "j7"; }), 1);

    // Jobs of many files: the oldest notes go while the notes would pass
    // their budget, and one that passes it alone is not kept (nor undoable).
    // A small budget stands for the real one, which is too large to fill here.
    constexpr std::int64_t kBudget = 4 << 20;
    auto jobOf = [&](const std::string& id, std::int64_t files) {
        UndoJob job = plainJob(id, 0, true);
        UndoArchive a;
        a.category = "cache";
        a.path = "/b/cache.zip";
        a.folders = {UndoFolder{"/c", {}, {}, {}}};
        UndoFile f;
        f.name = std::string(40, 'n');
        f.size = f.crc = f.modifiedSec = f.modifiedNsec = 1;
        a.files.assign(static_cast<std::size_t>(files), f);
        job.archives = {a};
        return job;
    };
    UndoFile one;
    one.name = std::string(40, 'n');
    one.size = one.crc = one.modifiedSec = one.modifiedNsec = 1;
    const std::int64_t perFile = static_cast<std::int64_t>(json::encode(one).size());
    const std::int64_t halfBound = kBudget / perFile / 2;
    ASSERT_FALSE(recordUndoJob(jobOf("big1", halfBound), kBudget));
    ASSERT_FALSE(recordUndoJob(jobOf("big2", halfBound), kBudget));
    record = loadUndoRecord();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->jobs.size(), 1u) << "the first big job and every older one made room";
    EXPECT_EQ(record->jobs[0].job, "big2");
    EXPECT_EQ(std::distance(fs::directory_iterator(sb.dataFile(std::string(kUndoNotesFolder))), fs::directory_iterator()), 1)
        << "the notes of the jobs dropped are gone";
    EXPECT_TRUE(recordUndoJob(jobOf("huge", 2 * halfBound + 10), kBudget));
    record = loadUndoRecord();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->jobs.size(), 1u) << "the record stays as it was";
    EXPECT_EQ(record->jobs[0].job, "big2");
}

// One archive of the job alone, found by its path.
TEST_F(RestoreTest, OneArchiveAloneByItsPath) {
    file("a.log", "a");
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 1 of 1");
    const std::string zip = onlyArchive();
    const ArchiveOf found = findArchive(zip);
    EXPECT_EQ(found.job, "j1");
    EXPECT_EQ(findArchive(sb.tmp() + "/other.zip").job, "");
    RestoreOptions options;
    options.onlyArchive = found.path;
    EXPECT_EQ(restore("j1", options).detail, "restored 1 of 1");
    options.onlyArchive = sb.tmp() + "/other.zip";
    EXPECT_EQ(restore("j1", options).detail, "nothing restored: that clean-up did not write this archive");
}

}  // namespace
}  // namespace sorvel
