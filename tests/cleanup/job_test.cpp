#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "core/files.h"
#include "core/fmt_bytes.h"
#include "core/format.h"
#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "cleanup/undo_record.h"
#include "tests/cleanup/archive.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::Entry;
using test::entryTimes;
using test::exists;
using test::fileRule;
using test::makeOld;
using test::randomBytes;
using test::readArchive;
using test::readText;
using test::Sandbox;
using test::zipsUnder;
namespace fs = std::filesystem;

TEST(FmtBytes, Table) {
    const std::int64_t kib = 1024, mib = kib * kib, gib = mib * kib, tib = gib * kib;
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {mib - 1, "1024.0 KB"},  // below the MB step, rounded up in print
        {mib + mib / 2, "1.5 MB"},
        {5 * gib, "5.0 GB"},
        {tib, "1.0 TB"},
        {tib * 1024, "1024.0 TB"},
        {std::numeric_limits<std::int64_t>::max(), "8388608.0 TB"},
        {-1, "-1 B"},
        {-5000, "-5000 B"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(fmtBytes(n), want) << n;
}

// ----------------------------------------------------------------- jobs

class JobTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    JobOutcome run(const std::vector<std::string>& ids, const std::string& backupDir = {}, bool admin = false,
                   bool dryRun = false, LogFunc log = nullptr) {
        return doJob(rules, ids, backupDir, admin, dryRun, log);
    }
    Rule& add(Rule r) {
        rules.system.push_back(std::move(r));
        return rules.system.back();
    }
    Sandbox sb;
    Rules rules;
};

// The scan just before a job selects the job's categories on its way, and
// the job takes that list instead of walking again: a file made after the
// scan waits for the next job, and a file changed or a folder swapped for a
// link since is checked at the deletion as always.
TEST_F(JobTest, TheScanBeforeAJobSelectsItsFilesAndTheJobChecksThemAgain) {
    const std::string d = dir("kept"), outside = dir("outside");
    for (int i = 0; i < 40; ++i) makeOld(d + "/sub/f" + std::to_string(i), "file " + std::to_string(i));
    makeOld(d + "/top.log", "top");
    makeOld(d + "/changed.log", "before");
    add(fileRule("s", {d}));
    add(fileRule("other", {outside}));
    makeOld(outside + "/o.log", "not the job's");

    KeptSelection kept;
    kept.ids = {"s", "unknown"};
    const std::vector<Item> items = doScan(rules, false, nullptr, &kept);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].count, 42);
    EXPECT_EQ(items[1].count, 1);
    ASSERT_EQ(kept.files.size(), 1u);
    EXPECT_EQ(kept.files["s"].size(), 42u);

    makeOld(d + "/new.log", "made after the scan");
    std::this_thread::sleep_for(20ms);
    makeOld(d + "/changed.log", "rewritten");
    fs::rename(d + "/sub", d + "/sub-moved");
    // In the walked folder's place another one: a link to a folder outside
    // where links can be made, else a new folder.
#ifdef _WIN32
    const std::string other = test::makeDir(d + "/sub");
#else
    const std::string other = outside;
    fs::create_symlink(outside, d + "/sub");
#endif
    for (int i = 0; i < 40; ++i) makeOld(other + "/f" + std::to_string(i), "outside " + std::to_string(i));

    const JobOutcome done = doJob(rules, {"s"}, "", false, false, nullptr, {}, &kept);
    EXPECT_TRUE(kept.files.empty()) << "each list is given up to its category";
    EXPECT_FALSE(exists(d + "/top.log")) << done.detail;
    EXPECT_EQ(readText(d + "/new.log"), "made after the scan");
    EXPECT_EQ(readText(d + "/changed.log"), "rewritten");
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(readText(other + "/f" + std::to_string(i)), "outside " + std::to_string(i));
        EXPECT_EQ(readText(d + "/sub-moved/f" + std::to_string(i)), "file " + std::to_string(i))
            << "reached only by the way it was walked, which leads nowhere now";
    }
    EXPECT_EQ(readText(outside + "/o.log"), "not the job's");
}

// The job leaves its backup folder alone. One the scan does not protect yet
// (never used) could change what the job selects: the scan keeps nothing
// then, and the job selects for itself. Once used, it is protected for the
// scan too, and the list is kept.
TEST_F(JobTest, TheScanKeepsTheJobsFilesOnlyWhereTheBackupFolderChangesNothing) {
    const std::string d = dir("files"), backups = sb.tmp() + "/backups";
    add(fileRule("s", {d}));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        makeOld(d + "/a.log", "a");
        KeptSelection kept;
        kept.ids = {"s"};
        kept.backupDir = backups;
        (void)doScan(rules, false, nullptr, &kept);
        EXPECT_EQ(kept.files.size(), round == 0 ? 0u : 1u);
        const JobOutcome done = doJob(rules, {"s"}, backups, false, false, nullptr, {}, &kept);
        EXPECT_EQ(done.detail, "s removed 1 of 1");
        EXPECT_EQ(done.archives.size(), 1u);
    }
}

TEST_F(JobTest, RefusalsInTheirOrder) {
    const std::string full = dir("full"), empty = dir("empty");
    makeOld(full + "/a.log");
    auto rule = [&](std::string id, std::string tier, bool admin, std::string method, std::string path) {
        Rule r = fileRule(std::move(id), {std::move(path)});
        r.tier = std::move(tier);
        r.admin = admin;
        r.method = std::move(method);
        add(r);
    };
    rule("adv", "advanced", false, "", full);
    rule("advadmin", "advanced", true, "", full);  // the tier is tested before the rights
    rule("adm", "safe", true, "", empty);
    rule("admpower", "safe", true, "powercfg", full);
    rule("power", "safe", false, "powercfg", full);
    rule("dism", "safe", false, "dism", full);
    rule("old", "safe", false, "windows-old", full);
    rule("bin", "safe", false, "recyclebin", full);
    rule("binadv", "advanced", false, "recyclebin", full);
    rule("notier", "", false, "", full);
    rule("Safe", "Safe", false, "", full);
    rule("none", "safe", false, "", empty);
    rule("Dism", "safe", false, "Dism", empty);  // an ordinary category

    struct Case {
        std::string id;
        bool admin;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"zz", false, "zz unknown"},
        {"adv", true, "adv skipped (advanced, manual)"},
        {"advadmin", false, "advadmin skipped (advanced, manual)"},
        {"adm", false, "adm needs administrator"},
        {"adm", true, "adm nothing to remove"},
        {"admpower", false, "admpower needs administrator"},
        {"admpower", true, "admpower skipped (use Windows Settings, Storage)"},
        {"power", false, "power skipped (use Windows Settings, Storage)"},
        {"dism", false, "dism skipped (use Windows Settings, Storage)"},
        {"old", false, "old skipped (use Windows Settings, Storage)"},
        {"bin", false, "recyclebin skipped (empty it from the desktop)"},
        {"binadv", false, "binadv skipped (advanced, manual)"},
        {"notier", false, "notier skipped (needs a backup folder)"},
        {"Safe", false, "Safe skipped (needs a backup folder)"},
        {"none", false, "none nothing to remove"},
        {"Dism", false, "Dism nothing to remove"},
    };
    for (const auto& c : cases) {
        for (bool dryRun : {false, true}) {
            const JobOutcome out = run({c.id}, "", c.admin, dryRun);
            EXPECT_EQ(out.detail, c.want) << c.id << (dryRun ? " (dry run)" : "");
            EXPECT_EQ(out.freed, 0);
        }
    }
    EXPECT_TRUE(exists(full + "/a.log"));
    EXPECT_EQ(run({"none", "zz", "bin"}).detail, "none nothing to remove; zz unknown; recyclebin skipped (empty it from the desktop)");
    const JobOutcome nothing = run({});
    EXPECT_EQ(nothing.freed, 0);
    EXPECT_EQ(nothing.detail, "");
}

TEST_F(JobTest, TheLaterRuleOfAnIdWinsAndAnIdListedTwiceIsHandledTwice) {
    const std::string d = dir("d");
    makeOld(d + "/a.log", "12345");
    Rule first = fileRule("dup", {d});
    first.tier = "advanced";
    add(first);
    add(fileRule("dup", {d}));
    const JobOutcome out = run({"dup", "dup"});
    EXPECT_EQ(out.detail, "dup removed 1 of 1; dup nothing to remove");
    EXPECT_EQ(out.freed, 5);
}

TEST_F(JobTest, FilesInUseAndReadOnlyFilesAreNeitherDeletedNorCounted) {
    const std::string d = dir("locked");
    makeOld(d + "/a.log", "aaaa");
    makeOld(d + "/held.log", "held");
    makeOld(d + "/ro.log", "read-only");
    makeOld(d + "/z.log", "zzzzzzz");
    fs::permissions(d + "/ro.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    add(fileRule("c", {d}));

    test::FileHolder holder(sb, d + "/held.log");
    EXPECT_TRUE(isLocked(d + "/held.log"));
    EXPECT_TRUE(isLocked(d + "/ro.log"));
    EXPECT_FALSE(isLocked(d + "/a.log"));

    EXPECT_EQ(run({"c"}, "", false, true).detail, "c dry run: 2 files");
    EXPECT_TRUE(exists(d + "/a.log"));
    const JobOutcome out = run({"c"});
    EXPECT_EQ(out.detail, "c removed 2 of 2");
    EXPECT_EQ(out.freed, 11);
    EXPECT_EQ(readText(d + "/held.log"), "held");
    EXPECT_EQ(readText(d + "/ro.log"), "read-only");
    EXPECT_FALSE(exists(d + "/a.log") || exists(d + "/z.log"));
    EXPECT_EQ(run({"c"}).detail, "c nothing to remove");
}

TEST_F(JobTest, DryRunCreatesAndDeletesNothing) {
    const std::string d = dir("dry");
    for (const char* n : {"1", "2", "3"}) makeOld(d + "/" + n);
    makeOld(d + "/ro");
    fs::permissions(d + "/ro", fs::perms::owner_read);
    Rule& r = add(fileRule("dry", {d}));
    r.tier = "";
    const std::string backup = sb.root() + "/backups";
    EXPECT_EQ(run({"dry"}, backup, false, true).detail, "dry dry run: 3 files");
    EXPECT_FALSE(exists(backup));
    for (const char* n : {"1", "2", "3", "ro"}) EXPECT_TRUE(exists(d + "/" + n)) << n;
}

// Between the backup and the deletion the second of three files changes;
// what is there now was never selected, nor is it in the backup.
TEST_F(JobTest, AFileThatIsNoLongerTheOneSelectedIsPassedOver) {
    const std::string d = dir("three");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"replaced by a new file (the inode may well be reused)",
         [](const std::string& f) {
             fs::remove(f);
             test::makeFile(f, std::string(200, 'n'));
         }},
        {"rewritten in place", [](const std::string& f) { test::makeFile(f, std::string(200, 'n')); }},
        {"deleted", [](const std::string& f) { fs::remove(f); }},
        {"its folder deleted", [](const std::string& f) { fs::remove_all(fs::path(f).parent_path()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(d);
        makeOld(d + "/f1", std::string(100, '1'));
        makeOld(d + "/f2/f2", std::string(200, '2'));
        makeOld(d + "/f3", std::string(300, '3'));
        rules.system = {fileRule("t", {d})};
        std::vector<std::string> lines;
        const std::string backup = sb.root() + "/bk";
        const JobOutcome out = run({"t"}, backup, false, false, [&](const std::string& line) {
            lines.push_back(line);
            c.change(d + "/f2/f2");
        });
        EXPECT_EQ(out.detail, "t removed 2 of 3");
        EXPECT_EQ(out.freed, 400);
        if (exists(d + "/f2/f2")) {
            EXPECT_EQ(readText(d + "/f2/f2"), std::string(200, 'n'));
        }
        EXPECT_FALSE(exists(d + "/f1") || exists(d + "/f3"));
        ASSERT_EQ(lines.size(), 1u);
    }
    EXPECT_EQ(zipsUnder(sb.root() + "/bk").size(), cases.size());  // verified archives stay
}

TEST_F(JobTest, ABackupFolderThatCannotBeCreatedStopsTheCategory) {
    const std::string d = dir("keep");
    makeOld(d + "/a.log");
    makeOld(d + "/b.log");
    add(fileRule("k", {d}));
    test::makeFile(sb.root() + "/plainfile");
    std::vector<std::string> lines;
    const JobOutcome out =
        run({"k"}, sb.root() + "/plainfile/backups", false, false, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(out.detail, "k backup verify FAILED, nothing deleted");
    EXPECT_EQ(out.freed, 0);
    EXPECT_TRUE(exists(d + "/a.log") && exists(d + "/b.log"));
    EXPECT_TRUE(zipsUnder(sb.root()).empty());
    EXPECT_TRUE(lines.empty());
}

// Two backups of one category within the same second: the second gets a
// name of its own, and the first, whose files are gone, stays as it was.
TEST_F(JobTest, AnArchiveOfTheSameNameIsNeverReplaced) {
    test::TestClock clock(std::chrono::system_clock::now());
    const std::string d = dir("twice"), backup = sb.root() + "/backups";
    add(fileRule("t", {d}));
    makeOld(d + "/first.log", "first");
    ASSERT_EQ(run({"t"}, backup).detail, "t removed 1 of 1");
    makeOld(d + "/second.log", "second");
    ASSERT_EQ(run({"t"}, backup).detail, "t removed 1 of 1");

    const platform::CivilTime t = platform::localTime(clock.now());
    const std::string stamp =
        formatf("%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    const std::vector<Entry> first = readArchive(backup + "/t-" + stamp + ".zip");
    const std::vector<Entry> second = readArchive(backup + "/t-" + stamp + "-1.zip");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].name, "f0/first.log");
    EXPECT_EQ(second[0].name, "f0/second.log");
}

// An id is part of the archive's name; one that holds a separator would put
// the archive somewhere else, so the backup fails and nothing is deleted.
TEST_F(JobTest, AnIdThatWouldLeaveTheBackupFolderGetsNoArchive) {
    const std::string d = dir("sep");
    makeOld(d + "/a.log");
    add(fileRule("../escaped", {d}));
    const JobOutcome out = run({"../escaped"}, sb.root() + "/backups");
    EXPECT_EQ(out.detail, "../escaped backup verify FAILED, nothing deleted");
    EXPECT_TRUE(exists(d + "/a.log"));
    EXPECT_TRUE(zipsUnder(sb.root()).empty());
}

TEST_F(JobTest, BackupHoldsEveryFileUnderItsPositionAndIsReadBack) {
    test::TestClock clock(std::chrono::system_clock::now() - 24h * 30);
    const auto old = clock.now() - 24h;
    const std::string d = dir("bk");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/x.log", "alpha"},
        {"b/x.log", "beta"},  // same name, other folder
        {"c/empty.log", ""},
        {"c/rand.bin", randomBytes(70000)},  // does not compress
        {"c/text.log", std::string(300000, 'q') + "end"},
    };
    std::int64_t total = 0;
    for (const auto& [name, content] : files) {
        test::makeFile(d + "/" + name, content, old);
        total += static_cast<std::int64_t>(content.size());
    }
    Rule& r = add(fileRule("bk", {d}));
    r.tier = "";  // cleaned because the job names a backup folder
    std::vector<std::string> lines;
    const std::string backup = sb.root() + "/deep/er/backups";  // missing parents are made
    const JobOutcome out = run({"bk"}, backup, false, false, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(out.detail, "bk removed 5 of 5");
    EXPECT_EQ(out.freed, total);

    const platform::CivilTime t = platform::localTime(clock.now());
    const std::string archive = backup + "/" + formatf("bk-%04d%02d%02d-%02d%02d%02d.zip", t.year, t.month, t.day,
                                                       t.hour, t.minute, t.second);
    EXPECT_EQ(lines, std::vector<std::string>{"backup verified " + archive});
    const std::vector<Entry> entries = readArchive(archive);
    ASSERT_EQ(entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string own = files[i].first.substr(files[i].first.rfind('/') + 1);
        EXPECT_EQ(entries[i].name, "f" + std::to_string(i) + "/" + own);
        EXPECT_TRUE(entries[i].content == files[i].second) << entries[i].name;
        EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
        EXPECT_FALSE(exists(d + "/" + files[i].first)) << files[i].first;
    }
    for (std::uint32_t stamp : entryTimes(archive)) EXPECT_EQ(stamp, 0u);
}

// ---------------------------------------------------- the link-swap race

// The selected file lies at base/p/root/sub/victim.log. A swap puts, in
// place of one folder on that way, a link to a copy of the tree whose
// victim.log is somebody else's file; or a new folder of the same name.
struct Swap {
    const char* name;
    const char* folder;  // relative to base
    bool asLink;
};
const Swap kSwaps[] = {
    {"sub-folder by a link", "p/root/sub", true},
    {"root by a link", "p/root", true},
    {"root's parent by a link", "p", true},
    {"sub-folder by a new folder", "p/root/sub", false},
    {"root by a new folder", "p/root", false},
};

class SwapTest : public JobTest {
protected:
    void prepare() {
        fs::remove_all(sb.tmp() + "/swap");
        base = dir("swap");
        makeOld(base + "/p/root/sub/victim.log", "selected");
        rules.system = {fileRule("s", {base + "/p/root"})};
    }
    // Makes the other tree, then swaps: `other` is somebody else's file that
    // now lies where the victim was, `moved` the victim in its moved folder.
    void swap(const Swap& s) {
        const std::string rest = std::string("p/root/sub/victim.log").substr(std::string(s.folder).size());
        const std::string copy = base + "/other/" + s.folder;
        test::makeFile(copy + rest, "somebody else's");
        fs::rename(base + "/" + s.folder, base + "/moved");
        if (s.asLink) fs::create_directory_symlink(copy, base + "/" + s.folder);
        else fs::rename(copy, base + "/" + s.folder);
        other = base + "/" + s.folder + rest;
        moved = base + "/moved" + rest;
    }
    std::string base, other, moved;
};

TEST_F(SwapTest, DeletionNeverFollowsAFolderSwappedAfterTheWalk) {
    for (const Swap& s : kSwaps) {
        SCOPED_TRACE(s.name);
        prepare();
        bool swapped = false;
        const std::string backup = sb.root() + "/bk-" + std::to_string(&s - kSwaps);
        // The backup is verified before the swap; the deletion comes after it.
        const JobOutcome out = run({"s"}, backup, false, false, [&](const std::string&) {
            swap(s);
            swapped = true;
        });
        ASSERT_TRUE(swapped);
        EXPECT_EQ(out.detail, "s removed 0 of 1");
        EXPECT_EQ(out.freed, 0);
        EXPECT_EQ(readText(other), "somebody else's");
        EXPECT_EQ(readText(moved), "selected");
    }
}

TEST_F(SwapTest, BackupNeverReadsThroughAFolderSwappedAfterTheWalk) {
    for (const Swap& s : kSwaps) {
        SCOPED_TRACE(s.name);
        prepare();
        const CandList files = candidates({}, rules.system[0]);
        ASSERT_EQ(files.size(), 1u);
        swap(s);
        const std::string backup = sb.root() + "/swap-" + std::to_string(&s - kSwaps);
        EXPECT_FALSE(backupZip(files, backup, "s").verified);
        EXPECT_TRUE(fs::is_empty(backup)) << "a failed backup leaves nothing, under any name";
        EXPECT_EQ(readText(other), "somebody else's");
    }
}


// ------------------------------------------------ the undo record and the backup folder

class JobRecordTest : public JobTest {
protected:
    void SetUp() override { ASSERT_FALSE(platform::makeDirs(sb.dataDir(), 0700)); }
    // A clean-up with a backup, the record kept as the check cycle keeps it.
    JobOutcome cleanUp(const std::string& jobId, const std::string& root) {
        rules.system = {fileRule("c", {root})};
        JobProgress keep = [&](const JobOutcome& o) {
            EXPECT_FALSE(recordForUndo(jobId, 1'700'000'000, rules, o));
            return true;
        };
        return doJob(rules, {"c"}, sb.root() + "/backups", false, false, nullptr, keep);
    }
};

// The names in the data folder.
std::vector<std::string> dataFolder(const Sandbox& sb) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sb.dataDir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An undo record that cannot be read is set aside, never written over
// unread: the next clean-up keeps the old one under a name of its own (a
// link or a FIFO itself moved aside), says so in one WARN line, and records
// itself. Nothing else of the data folder is lost.
TEST_F(JobRecordTest, ADamagedUndoRecordIsSetAsideAndTheNextJobRecordsItself) {
    if (platform::systemName() == "windows") GTEST_SKIP() << "links and FIFOs need a POSIX system";
    const std::string record = sb.dataFile(kUndoRecordFile);
    const std::string elsewhere = sb.root() + "/elsewhere.json";
    struct Case {
        const char* name;
        std::function<void()> damage;
        fs::file_type aside;
        std::string bytes;  // what the record held, for a regular file
    } cases[] = {
        {"garbage", [&] { test::writeText(record, "\x01\x02 not a record"); }, fs::file_type::regular,
         "\x01\x02 not a record"},
        {"cut short", [&] { test::writeText(record, R"({"jobs":[{"job":"old","at":1,)"); }, fs::file_type::regular,
         R"({"jobs":[{"job":"old","at":1,)"},
        {"larger than ever written", [&] { test::writeText(record, std::string(kMaxUndoRecordBytes + 1, ' ')); },
         fs::file_type::regular, std::string(kMaxUndoRecordBytes + 1, ' ')},
        {"a link", [&] { fs::create_symlink(elsewhere, record); }, fs::file_type::symlink, ""},
        {"a folder", [&] { test::makeDir(record); }, fs::file_type::directory, ""},
        {"a FIFO",
         [&] {
             auto made = platform::runAndWait({"mkfifo", {record}, {}, {}});
             ASSERT_TRUE(made && made->exitStatus == 0);
         },
         fs::file_type::fifo, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "j" + std::to_string(++n);
        for (const auto& e : fs::directory_iterator(sb.dataDir()))
            if (e.path().filename().string().rfind(std::string(kUndoRecordFile), 0) == 0) fs::remove_all(e.path());
        test::writeText(elsewhere, "somebody's own file");
        test::writeText(sb.dataFile("keep.json"), "another file of the data folder");
        const std::string d = dir("c" + std::to_string(n));
        makeOld(d + "/a.log", "a");
        c.damage();
        const auto before = dataFolder(sb);
        const int warned = test::warnLinesWith("was set aside as");

        ASSERT_EQ(cleanUp(job, d).detail, "c removed 1 of 1");
        EXPECT_EQ(test::warnLinesWith("was set aside as"), warned + 1);
        const std::string aside = record + std::string(kDamagedSuffix);
        ASSERT_TRUE(exists(aside));
        EXPECT_EQ(fs::symlink_status(aside).type(), c.aside);
        if (c.aside == fs::file_type::regular) {
            EXPECT_TRUE(readText(aside) == c.bytes);
        }
        if (c.aside == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(aside).string(), elsewhere);
        }
        EXPECT_EQ(readText(elsewhere), "somebody's own file");
        EXPECT_EQ(readText(sb.dataFile("keep.json")), "another file of the data folder");
        const auto after = dataFolder(sb);
        for (const auto& name : before) EXPECT_TRUE(std::binary_search(after.begin(), after.end(), name)) << name;
        const auto kept = loadUndoRecord();
        ASSERT_TRUE(kept);
        ASSERT_EQ(kept->jobs.size(), 1u);
        EXPECT_EQ(kept->jobs[0].job, job);
        EXPECT_TRUE(undoableNow(job));
    }
}

// Restores the working folder when the test ends.
class InFolder {
public:
    explicit InFolder(const std::string& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path before_;
};

// A backup folder that is no full path on this system, another system's
// spelling of one or a name relative to wherever the program runs: nothing
// is backed up there and nothing deleted.
TEST_F(JobTest, ARelativeBackupFolderDeletesNothing) {
    const std::string d = dir("rel");
    makeOld(d + "/a.log", "a");
    makeOld(d + "/b.log", "b");
    add(fileRule("r", {d}));
    const std::string work = dir("work");
    InFolder inWork(work);
    std::vector<std::string> folders = {"backups", "./backups", "../backups"};
    if (platform::pathSeparator() == '/') folders.push_back("D:\\Backups");
    int warned = test::warnLinesWith("not a full path");
    for (const auto& folder : folders) {
        EXPECT_EQ(run({"r"}, folder).detail, "r backup verify FAILED, nothing deleted") << folder;
        EXPECT_EQ(test::warnLinesWith("not a full path"), ++warned) << folder;
    }
    EXPECT_TRUE(fs::is_empty(work)) << "nothing made in the working folder";
    EXPECT_EQ(std::distance(fs::directory_iterator(sb.tmp()), fs::directory_iterator()), 2) << "nor beside it";
    EXPECT_EQ(readText(d + "/a.log"), "a");
    EXPECT_EQ(readText(d + "/b.log"), "b");
    EXPECT_TRUE(zipsUnder(sb.root()).empty());
}

}  // namespace
}  // namespace sorvel
