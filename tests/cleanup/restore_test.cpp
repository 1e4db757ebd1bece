// Taking a clean-up back, on real trees and the archives the real backup
// wrote: what comes back and where, and every way an archive, a record or
// the place on the disk can say no.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/format.h"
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


// ------------------------------------------------ fixtures of the undo's safety

// The zip format's CRC-32, over bytes as given.
std::uint32_t crc32Of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Other bytes of the same length and the same CRC-32: random bytes whose
// last four are chosen to bring the CRC-32 to the original's. The CRC-32 is
// affine in those 32 bits, so they come from solving 32 equations.
std::string sameCrcOtherBytes(const std::string& original, unsigned seed) {
    std::string forged = test::randomBytes(original.size(), seed);
    const std::size_t at = forged.size() - 4;
    auto crcWith = [&](std::uint32_t tail) {
        for (int i = 0; i < 4; ++i) forged[at + i] = static_cast<char>((tail >> (8 * i)) & 0xFF);
        return crc32Of(forged);
    };
    const std::uint32_t base = crcWith(0);
    // Gaussian elimination over GF(2): each pivot keeps the bits of the tail
    // that make it.
    std::uint32_t pivot[32] = {}, makes[32] = {};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t v = crcWith(1u << bit) ^ base, m = 1u << bit;
        for (int top = 31; top >= 0 && v; --top) {
            if (!(v >> top & 1u)) continue;
            if (!pivot[top]) {
                pivot[top] = v;
                makes[top] = m;
                break;
            }
            v ^= pivot[top];
            m ^= makes[top];
        }
    }
    std::uint32_t want = crc32Of(original) ^ base, tail = 0;
    for (int top = 31; top >= 0; --top)
        if (want >> top & 1u) {
            want ^= pivot[top];
            tail ^= makes[top];
        }
    EXPECT_EQ(want, 0u) << "no four bytes reach that CRC-32";
    crcWith(tail);
    return forged;
}

// Writes a zip at `path` with these entries, as libzip writes one.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    ASSERT_TRUE(z) << path;
    for (const auto& [name, content] : entries) {
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_RAW), 0) << zip_strerror(z);
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// The one entry of a zip told to hold `size` bytes of this CRC-32, in both
// of its headers, whatever its data inflate to.
void claimSizeAndCrc(const std::string& zip, std::uint32_t size, std::uint32_t crc) {
    std::string bytes = readText(zip);
    const std::size_t end = bytes.size() - 22;  // libzip writes no archive comment
    ASSERT_EQ(get32(bytes, end), 0x06054b50u);
    const std::size_t central = get32(bytes, end + 16);
    ASSERT_EQ(get32(bytes, central), 0x02014b50u);
    const std::size_t local = get32(bytes, central + 42);
    ASSERT_EQ(get32(bytes, local), 0x04034b50u);
    ASSERT_EQ(bytes.at(local + 6) & 0x08, 0) << "no data descriptor after the data";
    put32(bytes, central + 16, crc);
    put32(bytes, central + 24, size);
    put32(bytes, local + 14, crc);
    put32(bytes, local + 22, size);
    test::writeText(zip, bytes);
}

// Runs the real program in the sandbox after a shell line of its own (a
// limit, say), with more variables; standard output and error together.
test::Sandbox::Run runAfter(const Sandbox& sb, const std::string& shellLine, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    platform::Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", shellLine + "\nexec \"$0\" \"$@\"", SORVEL_BINARY};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = {{"LOCALAPPDATA", sb.localAppData()}, {"HOME", sb.home()}, {"XDG_DATA_HOME", sb.xdgDataHome()},
                  {"TMPDIR", sb.tmp()}, {"PATH", platform::getEnv("PATH")}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    test::Sandbox::Run r;
    auto done = platform::runAndWait(launch);
    EXPECT_TRUE(done) << (done ? "" : done.error().text());
    if (done) {
        r.status = done->exitStatus;
        r.out = done->output;
    }
    return r;
}

// The file's bytes, or a word for its absence that no file of these tests holds.
std::string contentOf(const std::string& path) { return exists(path) ? readText(path) : "(missing)"; }

bool runTool(const std::string& tool, const std::vector<std::string>& args) {
    auto done = platform::runAndWait({tool, args, {}, {}});
    return done && done->exitStatus == 0;
}

// A program of this test, ended when the test is, whatever became of it.
class Started {
public:
    explicit Started(const platform::Launch& launch) {
        auto started = platform::startProgram(launch);
        EXPECT_TRUE(started) << (started ? "" : started.error().text());
        if (started) program_ = *started;
    }
    ~Started() {
        if (program_.pid == 0) return;
        signal("-KILL");
        (void)platform::waitForExit(program_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    bool signal(const char* which) const { return runTool("kill", {which, std::to_string(program_.pid)}); }
    // Waits until it stops itself: false when it ends instead.
    bool stopped() const {
        for (int i = 0; i < 3000; ++i) {
            auto stat = platform::readFile("/proc/" + std::to_string(program_.pid) + "/stat");
            const auto close = stat ? stat->rfind(')') : std::string::npos;
            if (close == std::string::npos || close + 2 >= stat->size()) return false;
            const char state = (*stat)[close + 2];
            if (state == 'T') return true;
            if (state == 'Z' || state == 'X') return false;
            test::sleepBriefly();
        }
        return false;
    }
    int exitStatus() {
        const int status = platform::waitForExit(program_);
        program_.pid = 0;
        return status;
    }

private:
    platform::StartedProgram program_;
};

// `sorvel restore j1`, its output into `out`, stopping itself at each line
// it adds to its list of folders with temporaries.
platform::Launch stoppingRestore(const Sandbox& sb, const std::string& out) {
    platform::Launch launch{"/bin/sh", {"-c", "exec \"$0\" restore j1 >\"$1\" 2>&1", SORVEL_BINARY, out}, {}, {}};
    launch.env = {{"LOCALAPPDATA", sb.localAppData()}, {"HOME", sb.home()},
                  {"XDG_DATA_HOME", sb.xdgDataHome()}, {"TMPDIR", sb.tmp()},
                  {"PATH", platform::getEnv("PATH")},  {"SORVEL_FAULTS", "write:restore-temps.list=stop"}};
    return launch;
}

// The same, let go on past `lines` of those lines and sent a stop signal
// at the next. What it printed, and its exit status.
test::Sandbox::Run restoreStoppedAtListLine(const Sandbox& sb, int lines) {
    test::Sandbox::Run r;
    const std::string out = sb.root() + "/restore.out";
    Started running(stoppingRestore(sb, out));
    for (int k = 0; k <= lines; ++k) {
        if (!running.stopped()) {
            ADD_FAILURE() << "no stop at line " << k;
            return r;
        }
        EXPECT_TRUE(running.signal(k < lines ? "-CONT" : "-TERM"));
    }
    EXPECT_TRUE(running.signal("-CONT"));
    // A task that had looked for the signal just before it came may still
    // list a folder, and stop there once more.
    while (running.stopped()) EXPECT_TRUE(running.signal("-CONT"));
    r.status = running.exitStatus();
    r.out = readText(out);
    return r;
}

// A link owned by another account in place of the root's parent: a restore
// as root follows no such link, whether the root is gone or a folder of that
// name waits behind the link, and writes nothing inside the folder of the
// account it leads to.
TEST_F(RestoreTest, ALinkOfAnotherAccountAboveTheRootIsNotFollowed) {
    if (onWindows() || !platform::isAdmin()) GTEST_SKIP() << "links and folders of other accounts need root on Linux";
    struct Case {
        const char* name;
        std::vector<std::string> behind;  // folders of the other account behind the link
    } cases[] = {{"the root gone", {}}, {"a root of the other account behind the link", {"cache", "cache/sub"}}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string x = makeDir(sb.tmp() + "/x" + std::to_string(n));
        const std::string daemonHome = makeDir(x + "/home-of-daemon");
        for (const auto& folder : c.behind) makeDir(daemonHome + "/" + folder);
        ASSERT_TRUE(runTool("chown", {"-R", "daemon:", daemonHome})) << c.name;
        root = makeDir(x + "/parent/cache");
        file("a.log", "a");
        file("sub/b.log", "b");
        const std::string job = "j" + std::to_string(++n);
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 2 of 2") << c.name;
        fs::remove_all(x + "/parent");
        fs::create_directory_symlink(daemonHome, x + "/parent");
        ASSERT_TRUE(runTool("chown", {"-h", "nobody:", x + "/parent"})) << c.name;

        EXPECT_EQ(restore(job).detail,
                  "restored 0 of 2; 2 refused: their folder is protected or cannot be reached safely")
            << c.name;
        std::vector<std::string> there;
        for (const auto& e : fs::recursive_directory_iterator(daemonHome)) there.push_back(e.path().string());
        EXPECT_EQ(there.size(), c.behind.size()) << c.name << ": nothing made inside the other account's folder";
        EXPECT_FALSE(undoableJobs().empty()) << c.name << ": still offered";
    }
}

// A file under a name of the restore's temporaries that another account put
// there stays through a restore and through the next clean-up; what a
// killed restore of this program left is removed by the next job.
TEST_F(RestoreTest, AnotherAccountsTemporaryIsNeverRemoved) {
    const std::vector<std::string> theirs = {root + "/.sorvel-restore-0123456789abcdef.tmp",
                                             root + "/sub/.sorvel-restore-fedcba9876543210.tmp"};
    file("a.log", "a");
    file("sub/b.log", "b");
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 2 of 2");
    for (const auto& t : theirs) {
        makeFile(t, "theirs");
        if (!onWindows() && platform::isAdmin()) {
            ASSERT_TRUE(runTool("chown", {"nobody:", t}));
        }
    }
    EXPECT_EQ(restore("j1").detail, "restored 2 of 2");
    for (const auto& t : theirs) EXPECT_EQ(contentOf(t), "theirs") << t;

    // The next jobs select the logs alone: only what removes the restore's
    // leftovers could take the temporaries away.
    auto cleanLogs = [&](const std::string& jobId) {
        rules.system = {fileRule("cache", {root})};
        rules.system[0].include = {"*.log"};
        JobProgress keep = [&](const JobOutcome& o) {
            EXPECT_FALSE(recordForUndo(jobId, kJobTime, rules, o));
            return true;
        };
        return doJob(rules, {"cache"}, backups, false, false, nullptr, keep).detail;
    };
    EXPECT_EQ(cleanLogs("j2"), "cache removed 2 of 2");
    for (const auto& t : theirs) EXPECT_EQ(contentOf(t), "theirs") << t;

    // A restore killed before its last file got its name leaves its own
    // temporary, which the next job removes, and no other.
    if (onWindows()) return;
    const auto killed = sb.run({"restore", "j2"}, {{"SORVEL_FAULTS", "rename:b.log=kill"}});
    EXPECT_NE(killed.status, 0);
    ASSERT_EQ(temporariesBelow(root).size(), theirs.size() + 1) << "the killed restore's own";
    EXPECT_EQ(cleanLogs("j3"), "cache removed 1 of 1");
    std::vector<std::string> left = temporariesBelow(root);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, theirs);
    for (const auto& t : theirs) EXPECT_EQ(contentOf(t), "theirs") << t;
}

// An archive made again with the same names, sizes and CRC-32s but other
// bytes passes every check of the zip format: the digests the record keeps
// refuse each such entry, and nothing is left under its name.
TEST_F(RestoreTest, AnArchiveForgedWithTheSameCrcsIsRefusedEntryByEntry) {
    const std::vector<std::pair<std::string, std::string>> tree = {
        {"a.log", test::randomBytes(3000, 1)}, {"b.log", "kept as it was"}, {"sub/c.dat", std::string(20000, 'c')}};
    for (const auto& [rel, content] : tree) file(rel, content);
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 3 of 3");
    const std::string zip = onlyArchive();
    std::vector<std::pair<std::string, std::string>> forged;
    unsigned seed = 40;
    for (const auto& e : test::readArchive(zip)) {
        const bool forge = e.name.find("b.log") == std::string::npos;
        forged.emplace_back(e.name, forge ? sameCrcOtherBytes(e.content, ++seed) : e.content);
        ASSERT_EQ(forged.back().second.size(), e.content.size());
        ASSERT_EQ(crc32Of(forged.back().second), crc32Of(e.content));
        if (forge) {
            ASSERT_NE(forged.back().second, e.content);
        }
    }
    writeZip(zip, forged);
    ASSERT_EQ(test::readArchive(zip).size(), tree.size()) << "libzip takes it as intact";

    EXPECT_EQ(restore("j1").detail, "restored 1 of 3; 2 damaged in the archive, not restored");
    EXPECT_EQ(readText(root + "/b.log"), "kept as it was");
    EXPECT_FALSE(exists(root + "/a.log"));
    EXPECT_FALSE(exists(root + "/sub/c.dat"));
    EXPECT_TRUE(temporariesBelow(root).empty());
}

// An entry told to hold 100,000 bytes whose data inflate to far more: the
// restore writes no more than the record says (the program runs with that
// as the largest file it may write) and counts it damaged.
TEST_F(RestoreTest, AnEntryThatInflatesPastItsSizeIsCutThereAndCountedDamaged) {
    if (onWindows()) GTEST_SKIP() << "a limit on the size of files written needs a POSIX shell";
    constexpr std::uint32_t kRecorded = 100000;
    const std::string content = test::randomBytes(kRecorded, 9);
    file("a.bin", content);
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 1 of 1");
    const std::string zip = onlyArchive();
    const std::string name = test::readArchive(zip).at(0).name;
    const std::string inflates(32 << 20, '\0');
    writeZip(zip, {{name, inflates}});
    claimSizeAndCrc(zip, kRecorded, crc32Of(content));

    // The limit counts blocks of 512 bytes; past it a write fails rather than
    // ending the program.
    const std::string limit = "ulimit -f " + std::to_string((kRecorded + 511) / 512) + "; trap '' XFSZ";
    const auto done = runAfter(sb, limit, {"restore", "j1"});
    EXPECT_EQ(done.out, "restored 0 of 1; 1 damaged in the archive, not restored\n");
    EXPECT_NE(done.status, 0);
    EXPECT_FALSE(exists(root + "/a.bin"));
    EXPECT_TRUE(temporariesBelow(root).empty());
}

// What stands in the archive's place now: the restore reads no FIFO (it
// would wait for a writer forever), folder or link, and a cut archive is
// damaged whole. None of their entries is written.
TEST_F(RestoreTest, WhatStandsInTheArchivesPlaceIsNotRead) {
    if (onWindows()) GTEST_SKIP() << "FIFOs and links need a POSIX system";
    struct Case {
        const char* name;
        std::function<void(const std::string& zip)> change;
        std::string detail;
    } cases[] = {
        {"a FIFO",
         [](const std::string& zip) {
             fs::remove(zip);
             ASSERT_TRUE(runTool("mkfifo", {zip}));
         },
         "restored 0 of 2; 2 not restored: their archive cannot be read (not a plain file)"},
        {"a folder",
         [](const std::string& zip) {
             fs::remove(zip);
             makeDir(zip);
         },
         "restored 0 of 2; 2 not restored: their archive cannot be read (not a plain file)"},
        {"a link to the very archive",
         [](const std::string& zip) {
             fs::rename(zip, zip + ".moved");
             fs::create_symlink(zip + ".moved", zip);
         },
         "restored 0 of 2; 2 not restored: their archive cannot be read (not a plain file)"},
        {"the archive cut short",
         [](const std::string& zip) { fs::resize_file(zip, fs::file_size(zip) / 2); },
         "restored 0 of 2; 2 damaged in the archive, not restored"},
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
        EXPECT_TRUE(temporariesBelow(root).empty()) << c.name;
    }
}

// 3,000 folders of one file each, put back by a program that may hold no
// more than 512 files open (and cannot raise that).
TEST_F(RestoreTest, ManyFoldersComeBackWithinASmallOpenFileLimit) {
    if (onWindows()) GTEST_SKIP() << "a limit on open files needs a POSIX shell";
    constexpr int kFolders = 3000;
    auto path = [&](int i) { return root + "/d" + std::to_string(i) + "/f.log"; };
    for (int i = 0; i < kFolders; ++i) test::writeText(path(i), "file " + std::to_string(i));
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 3000 of 3000");

    // Both limits: a program may raise its own only up to the hard one.
    const auto done = runAfter(sb, "ulimit -n 512", {"restore", "j1"});
    EXPECT_EQ(done.out, "restored 3000 of 3000\n");
    EXPECT_EQ(done.status, 0);
    for (int i = 0; i < kFolders; ++i) ASSERT_EQ(readText(path(i)), "file " + std::to_string(i)) << path(i);
}

// A clean-up of 110,000 files in 10,000 folders is kept whole for undo, and
// put back whole.
TEST_F(RestoreTest, ALargeCleanUpIsUndoneWhole) {
    constexpr int kFolders = 10000, kPerFolder = 11;
    // In memory where a file system can be mounted: the disk's speed is not
    // what is tested.
    std::optional<test::Mount> memory;
    if (!onWindows() && platform::isAdmin()) {
        memory.emplace(test::Mount::tmpfs(makeDir(sb.root() + "/memory")));
        if (memory->mounted()) {
            root = makeDir(sb.root() + "/memory/cache");
            backups = sb.root() + "/memory/backups";
        }
    }
    auto path = [&](int d, int f) { return root + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".log"; };
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f) test::writeText(path(d, f), std::to_string(d * kPerFolder + f));
    ASSERT_EQ(cleanUp("big", backups).detail, "cache removed 110000 of 110000");
    EXPECT_TRUE(undoableNow("big"));

    EXPECT_EQ(restore("big").detail, "restored 110000 of 110000");
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f) ASSERT_EQ(readText(path(d, f)), std::to_string(d * kPerFolder + f));
    EXPECT_TRUE(undoableJobs().empty());
}

// Names as Linux allows them, through a real clean-up and its undo: each
// file comes back under its very name.
TEST_F(RestoreTest, EveryNameComesBackExactly) {
    if (onWindows()) GTEST_SKIP() << "these names are Linux names";
    const std::vector<std::string> names = {
        "caf\xe9.txt",        // not UTF-8
        "d\xe8r/in.log",      // nor a folder's name
        "a\\b.log",           // a backslash is a character of the name here
        "dir\\x/in.log",      // and of a folder's
        "a:b.log",            // so is a colon
        "two\nlines.log",     // and a line break
        "trailing spaces  ",  // kept, where Windows would drop them
    };
    for (std::size_t i = 0; i < names.size(); ++i) file(names[i], "content " + std::to_string(i));
    ASSERT_EQ(cleanUp("j1", backups).detail.rfind("cache removed 7 of 7", 0), 0u);
    for (const auto& name : names) ASSERT_FALSE(exists(root + "/" + name)) << name;
    // Made again under their own names.
    fs::remove_all(root + "/dir\\x");
    fs::remove_all(root + "/d\xe8r");

    EXPECT_EQ(restore("j1").detail, "restored 7 of 7");
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(contentOf(root + "/" + names[i]), "content " + std::to_string(i)) << names[i];
    std::vector<std::string> listed;
    for (const auto& e : fs::recursive_directory_iterator(root)) listed.push_back(e.path().string());
    EXPECT_EQ(listed.size(), names.size() + 2) << "the files and the two folders, nothing more";
}

// As root, files of another account come back as theirs with their modes,
// and a folder made again as it was; the bits that would run a program as
// its owner are not given back.
TEST_F(RestoreTest, OwnersAndModesComeBackAsTheyWere) {
    if (onWindows() || !platform::isAdmin()) GTEST_SKIP() << "giving files to another account needs root on Linux";
    struct Case {
        std::string rel;
        unsigned mode, back;
    };
    const std::vector<Case> files = {
        {"theirs.log", 0644, 0644}, {"group.log", 0640, 0640}, {"tool", 04755, 0755},
        {"group-tool", 02750, 0750}, {"sub/in.log", 0600, 0600}};
    for (const auto& f : files) file(f.rel, f.rel);
    ASSERT_TRUE(runTool("chown", {"-R", "nobody:", root + "/sub"}));
    for (const auto& f : files) ASSERT_TRUE(runTool("chown", {"nobody:", root + "/" + f.rel})) << f.rel;
    // After the owner, which clears the set-id bits.
    for (const auto& f : files) fs::permissions(root + "/" + f.rel, fs::perms(f.mode));
    fs::permissions(root + "/sub", fs::perms(0750));
    const auto nobody = platform::pathInfo(root + "/sub", false);
    ASSERT_TRUE(nobody && nobody->owner != 0 && nobody->group != 0);
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 5 of 5");
    fs::remove_all(root + "/sub");

    EXPECT_EQ(restore("j1").detail, "restored 5 of 5");
    for (const auto& f : files) {
        const auto info = platform::pathInfo(root + "/" + f.rel, false);
        ASSERT_TRUE(info) << f.rel;
        EXPECT_EQ(info->owner, nobody->owner) << f.rel;
        EXPECT_EQ(info->group, nobody->group) << f.rel;
        EXPECT_EQ(info->mode & 07777, f.back) << f.rel;
    }
    const auto sub = platform::pathInfo(root + "/sub", false);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->owner, nobody->owner);
    EXPECT_EQ(sub->group, nobody->group);
    EXPECT_EQ(sub->mode & 07777, 0750u);
}

// Restores one after another add no copies: the copy beside a namesake is
// found again by its bytes. A file of the same size and time but other
// bytes is not the one deleted.
TEST_F(RestoreTest, RepeatedRestoresAddNoCopiesAndOnlyTheSameBytesAreInPlace) {
    const Stamp t = stampOf(file("a.log", "the original"));
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 1 of 1");
    makeFile(root + "/a.log", "made meanwhile");
    EXPECT_EQ(restore("j1").detail, "restored 1 of 1; 1 kept beside their new namesakes");
    EXPECT_EQ(restore("j1").detail, "restored 0 of 1; 1 already in place");
    EXPECT_EQ(readText(root + "/a.log.restored-1"), "the original");
    EXPECT_FALSE(exists(root + "/a.log.restored-2"));

    freshTree();
    file("b.log", "the original");
    ASSERT_EQ(cleanUp("j2", backups).detail, "cache removed 1 of 1");
    // As long as the original, and as old to the nanosecond.
    ASSERT_EQ(stampOf(file("b.log", "the impostor")), t);
    EXPECT_EQ(restore("j2").detail, "restored 1 of 1; 1 kept beside their new namesakes");
    EXPECT_EQ(readText(root + "/b.log"), "the impostor");
    EXPECT_EQ(readText(root + "/b.log.restored-1"), "the original");
}

// A stop signal while a restore of many files runs: it ends between two
// files, drops the one it was writing, leaves no temporary, and the next
// restore brings back the rest. The program stops itself as it lists each
// folder for its temporaries, just before a file is written there; the
// signal comes at the fourth folder.
TEST_F(RestoreTest, AStopSignalEndsTheRestoreAndTheNextBringsBackTheRest) {
    if (onWindows()) GTEST_SKIP() << "stop signals are POSIX signals";
    constexpr int kFolders = 6, kPerFolder = 40, kSignalAt = 3, kTotal = kFolders * kPerFolder;
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f)
            test::writeText(root + "/d" + std::to_string(d) + "/f" + std::to_string(f), test::randomBytes(5000, f));
    ASSERT_EQ(cleanUp("j1", backups).detail, formatf("cache removed %d of %d", kTotal, kTotal));

    const auto stopped = restoreStoppedAtListLine(sb, kSignalAt);
    EXPECT_NE(stopped.status, 0) << "ended by the signal";
    const int back = kSignalAt * kPerFolder;
    EXPECT_EQ(stopped.out,
              formatf("restored %d of %d; %d not restored: the restore was stopped\n", back, kTotal, kTotal - back));
    EXPECT_TRUE(temporariesBelow(root).empty());
    int there = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) there += e.is_regular_file();
    EXPECT_EQ(there, back);

    const auto again = sb.run({"restore", "j1"});
    EXPECT_EQ(again.out, formatf("restored %d of %d; %d already in place\n", kTotal - back, kTotal, back));
    EXPECT_EQ(again.status, 0);
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f)
            ASSERT_EQ(readText(root + "/d" + std::to_string(d) + "/f" + std::to_string(f)), test::randomBytes(5000, f));
}

// The final flush fails, or the record cannot note the undo: the files are
// back, but the restore says so, is not whole (the program ends with a
// failure), and the clean-up is still offered.
TEST_F(RestoreTest, AFailedFlushOrNoteLeavesTheCleanUpOffered) {
    if (onWindows()) GTEST_SKIP() << "these failure points are in the Linux build";
    struct Case {
        const char* fault;
        std::string clause;
    } cases[] = {
        {"syncfs:cache", "what was put back may not be on the disk yet (Input/output error); the clean-up is still offered"},
        {"write:undo.json", "the undo could not be noted (Input/output error); the clean-up is still offered"},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshTree();
        file("a.log", "a");
        const std::string job = "j" + std::to_string(++n);
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 1 of 1") << c.fault;
        const auto done = sb.run({"restore", job}, {{"SORVEL_FAULTS", c.fault}});
        EXPECT_EQ(done.out, "restored 1 of 1; " + c.clause + "\n") << c.fault;
        EXPECT_NE(done.status, 0) << c.fault;
        EXPECT_EQ(readText(root + "/a.log"), "a") << c.fault;
        const auto offered = undoableJobs();
        EXPECT_TRUE(!offered.empty() && offered.front().job == job) << c.fault;
    }
}


std::string noteOf(const Sandbox& sb) {
    std::vector<std::string> notes;
    for (const auto& e : fs::directory_iterator(sb.dataFile(std::string(kUndoNotesFolder))))
        notes.push_back(e.path().string());
    EXPECT_EQ(notes.size(), 1u);
    return notes.empty() ? std::string() : notes[0];
}

// The compact lists a restore reads answer for every file and folder what
// the note itself says, names that are not UTF-8 and owners included.
TEST_F(RestoreTest, TheCompactListsHoldWhatTheNoteSays) {
    file("a.log", "alpha");
    file("sub/b.txt", std::string(5000, 'b'));
    file("sub/deep/c.dat", test::randomBytes(3000));
    if (!onWindows()) file("d\xe8r/caf\xe9.txt", "bytes");
    ASSERT_EQ(cleanUp("j1", backups).detail.rfind("cache removed", 0), 0u);
    auto job = loadUndoJob("j1");
    auto plan = loadUndoPlan("j1");
    ASSERT_TRUE(job && *job && plan && *plan);
    const UndoJob& j = **job;
    ASSERT_EQ((*plan)->entries.size(), j.archives.size());
    EXPECT_EQ((*plan)->job.job, "j1");
    EXPECT_EQ((*plan)->job.neverTouch, j.neverTouch);
    for (std::size_t a = 0; a < j.archives.size(); ++a) {
        const UndoArchive& archive = j.archives[a];
        const UndoEntries& e = (*plan)->entries[a];
        EXPECT_TRUE((*plan)->job.archives[a].files.empty()) << "the lists are held once, compact";
        EXPECT_EQ((*plan)->job.archives[a].path, archive.path);
        ASSERT_EQ(e.size(), archive.files.size());
        for (std::size_t i = 0; i < archive.files.size(); ++i) {
            const UndoFile& f = archive.files[i];
            const UndoEntries::File& c = e.file(i);
            EXPECT_EQ(e.name(c), nameFromKept(f.name));
            EXPECT_EQ(c.folder, static_cast<std::uint32_t>(f.folder));
            EXPECT_EQ(std::make_tuple(c.size, c.crc, c.modifiedSec, std::int64_t{c.modifiedNsec}),
                      std::make_tuple(f.size, f.crc, f.modifiedSec, f.modifiedNsec));
            EXPECT_EQ(c.digest, UndoEntries::Digest::Sha256);
            EXPECT_EQ(hexOf(std::string_view(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size())), f.sha256);
            EXPECT_EQ(e.owner(c.owner), (UndoOwner{f.owned, f.owner, f.group, f.mode}));
        }
        for (std::size_t k = 0; k < archive.folders.size(); ++k) {
            const UndoFolder& f = archive.folders[k];
            const UndoEntries::Folder* c = e.folder(static_cast<std::uint32_t>(k));
            ASSERT_TRUE(c);
            EXPECT_EQ(e.name(c->root), nameFromKept(f.root));
            EXPECT_EQ(e.owner(c->root.owner), f.rootOwner);
            ASSERT_EQ(c->below, f.below.size());
            for (std::uint32_t b = 0; b < c->below; ++b) {
                EXPECT_EQ(e.name(e.below(*c, b)), nameFromKept(f.below[b]));
                EXPECT_EQ(e.owner(e.below(*c, b).owner), b < f.owners.size() ? f.owners[b] : UndoOwner{});
            }
        }
        EXPECT_FALSE(e.folder(static_cast<std::uint32_t>(archive.folders.size())));
    }
}

// A note that is not whole, or holds a value of the wrong kind deep in a
// list: nothing is restored, as from a damaged record.
TEST_F(RestoreTest, ADamagedNoteRestoresNothing) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& note)> change;
    } cases[] = {
        {"cut short", [](const std::string& n) { return n.substr(0, n.size() / 2); }},
        {"a size that is a text",
         [](const std::string& n) {
             std::string t = n;
             const auto at = t.rfind("\"s\":");
             t.replace(at, 4, "\"s\":\"x\",\"z\":");
             return t;
         }},
        {"an archive with a second file list",
         [](const std::string& n) {
             std::string t = n;
             t.insert(t.find("\"files\":"), "\"files\":[],");
             return t;
         }},
        {"a list of files that is an object",
         [](const std::string& n) {
             std::string t = n;
             const auto at = t.find("\"files\":[") + 8;
             const auto end = t.find("],\"entries\"", at);
             return t.substr(0, at) + "{\"k\":" + t.substr(at, end - at + 1) + "}" + t.substr(end + 1);
         }},
        {"not JSON", [](const std::string&) { return std::string("not JSON"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshTree();
        file("a.log", "a");
        file("sub/b.log", "b");
        const std::string job = "j" + std::to_string(++n);
        ASSERT_EQ(cleanUp(job, backups).detail, "cache removed 2 of 2") << c.name;
        const std::string note = noteOf(sb);
        test::writeText(note, c.change(readText(note)));
        EXPECT_FALSE(loadUndoPlan(job)) << c.name;
        EXPECT_EQ(restore(job).detail, "nothing restored: this PC's record of its clean-ups cannot be read") << c.name;
        EXPECT_FALSE(exists(root + "/a.log")) << c.name;
        fs::remove(note);
    }
}

// A restore of several tasks, stopped as folders are listed: each file is
// back or counted as stopped, none is left half written, and the next
// restore finds those back in place and brings back the rest.
TEST_F(RestoreTest, AStopSignalEndsEveryTaskAndTheNextRestoreBringsBackTheRest) {
    if (onWindows()) GTEST_SKIP() << "stop signals are POSIX signals";
    constexpr int kFolders = 12, kPerFolder = 400, kSignalAt = 6, kTotal = kFolders * kPerFolder;
    static_assert(kTotal >= 3 * kRestoreFilesPerTask, "enough entries for several tasks");
    auto path = [&](int d, int f) { return root + "/d" + std::to_string(d) + "/f" + std::to_string(f); };
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f) test::writeText(path(d, f), "file " + std::to_string(d * kPerFolder + f));
    ASSERT_EQ(cleanUp("j1", backups).detail, formatf("cache removed %d of %d", kTotal, kTotal));

    const auto stopped = restoreStoppedAtListLine(sb, kSignalAt);
    EXPECT_NE(stopped.status, 0) << "ended by the signal";
    int back = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) back += e.is_regular_file();
    EXPECT_GT(back, 0);
    EXPECT_LT(back, kTotal);
    EXPECT_EQ(stopped.out,
              formatf("restored %d of %d; %d not restored: the restore was stopped\n", back, kTotal, kTotal - back));
    EXPECT_TRUE(temporariesBelow(root).empty());

    const auto again = sb.run({"restore", "j1"});
    EXPECT_EQ(again.out, formatf("restored %d of %d; %d already in place\n", kTotal - back, kTotal, back));
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f)
            ASSERT_EQ(readText(path(d, f)), "file " + std::to_string(d * kPerFolder + f));
}

// The folder above two folders is moved away once the first of them is
// reached: the second still goes where the record says, made again there,
// and nothing of it comes back in the folder moved.
TEST_F(RestoreTest, AFolderMovedAboveTheNextOneLeavesItWhereTheRecordSays) {
    if (onWindows()) GTEST_SKIP() << "stop signals are POSIX signals";
    file("p/a/one.log", "one");
    file("p/b/two.log", "two");
    ASSERT_EQ(cleanUp("j1", backups).detail, "cache removed 2 of 2");
    const std::string out = sb.root() + "/restore.out";
    Started running(stoppingRestore(sb, out));
    ASSERT_TRUE(running.stopped()) << "as the first folder is listed";
    fs::rename(root + "/p", root + "/q");
    ASSERT_TRUE(running.signal("-CONT"));
    while (running.stopped()) ASSERT_TRUE(running.signal("-CONT"));
    EXPECT_EQ(running.exitStatus(), 0) << readText(out);
    EXPECT_EQ(contentOf(root + "/q/a/one.log"), "one") << "its folder was moved as it was written";
    EXPECT_EQ(contentOf(root + "/p/b/two.log"), "two");
    EXPECT_FALSE(exists(root + "/q/b/two.log"));
    EXPECT_TRUE(temporariesBelow(root).empty());
}

}  // namespace
}  // namespace sorvel
