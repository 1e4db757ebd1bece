// The clean-up engine tried as an attacker on the same PC would: links,
// mounts and rewrites around the walk roots, backup folders inside cleaned
// folders, hostile never-touch lists. Real trees; the protected files are
// the proof.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/log.h"
#include "cleanup/backup_folders.h"
#include "cleanup/guard.h"
#include "cleanup/backup.h"
#include "cleanup/deletion.h"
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

constexpr const char* kLeadsInside = "a folder leads into a never-touch folder";

class AttackTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    // A protected folder with two files in it.
    std::string victim(const std::string& name) {
        const std::string v = dir(name);
        makeOld(v + "/precious.doc", "precious");
        makeOld(v + "/sub/letter.doc", "letter");
        rules.neverTouch.push_back(v);
        return v;
    }
    static void expectIntact(const std::string& v) {
        EXPECT_EQ(readText(v + "/precious.doc"), "precious") << v;
        EXPECT_EQ(readText(v + "/sub/letter.doc"), "letter") << v;
    }
    JobOutcome job(const std::vector<std::string>& paths, const std::string& backupDir = {}) {
        rules.system = {fileRule("s", paths)};
        return doJob(rules, {"s"}, backupDir, false, false, nullptr);
    }
    Sandbox sb;
    Rules rules;
};

// ------------------------------------------------------------- mounts

TEST_F(AttackTest, ABindMountOfAProtectedFolderIsNeverWalked) {
    const std::string v = victim("victim");
    const std::string root = dir("root");
    makeOld(root + "/mine.log");
    const test::Mount inside = test::Mount::bind(v, dir("root/x"));
    if (!inside.mounted()) GTEST_SKIP() << "needs the right to mount";
    // Shown again as a walk root itself, and a sub-folder of it on its own.
    const test::Mount asRoot = test::Mount::bind(v, dir("asroot"));
    const test::Mount subAsRoot = test::Mount::bind(v + "/sub", dir("subasroot"));
    ASSERT_TRUE(asRoot.mounted() && subAsRoot.mounted());

    EXPECT_EQ(job({root}).detail, "s removed 1 of 1");
    EXPECT_FALSE(exists(root + "/mine.log"));
    for (const char* other : {"asroot", "subasroot"})
        EXPECT_EQ(job({sb.tmp() + "/" + other}).detail, "s nothing to remove") << other;
    // Without a never-touch entry the mount is still not entered from above.
    rules.neverTouch.clear();
    EXPECT_EQ(sumDir(root).files, 0);
    expectIntact(v);
}

TEST_F(AttackTest, AFolderMountedOnTheSameFileSystemIsAMountPoint) {
    const std::string root = dir("walk"), other = dir("other");
    makeOld(other + "/f.log");
    const test::Mount m = test::Mount::bind(other, dir("walk/bound"));
    if (!m.mounted()) GTEST_SKIP() << "needs the right to mount";
    auto folder = platform::Folder::open(root, false);
    ASSERT_TRUE(folder);
    auto entry = folder->entry("bound");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, platform::EntryKind::SymbolicLink);
}

// -------------------------------------------------------------- links

TEST_F(AttackTest, ADotDotAfterALinkWalksTheFolderJudged) {
    const std::string parent = dir("parent");
    const std::string v = victim("parent/protected");
    makeOld(parent + "/beside.log", "beside");
    const std::string root = dir("root");
    makeOld(root + "/mine.log");
    fs::create_directory_symlink(v, root + "/lnk");
    // As spelled, ROOT/lnk/.. is ROOT: that is what is judged and walked.
    EXPECT_EQ(job({root + "/lnk/.."}).detail, "s removed 1 of 1");
    EXPECT_FALSE(exists(root + "/mine.log"));
    EXPECT_EQ(readText(parent + "/beside.log"), "beside");
    expectIntact(v);
}

TEST_F(AttackTest, ALinkOnTheWayIntoAProtectedFolderRefusesTheRoot) {
    const std::string v = victim("victim");
    const std::string cache = dir("cache");
    makeOld(cache + "/keep/k.log", "kept");
    makeOld(cache + "/old.log");
    const std::string links = dir("links");
    fs::create_directory_symlink(v, links + "/plain");
    fs::create_directory_symlink(v, links + "/wild");
    fs::create_directory_symlink(cache, links + "/tocache");
    // A never-touch entry spelled through a link protects where it leads.
    rules.neverTouch.push_back(links + "/tocache/keep");
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"an ancestor of a plain path", links + "/plain/sub"},
        {"a folder a wildcard matched", links + "/w*/sub"},
        {"a root holding a never-touch entry spelled through a link", cache},
    };
    for (const auto& c : cases) {
        const int before = warnLinesWith(kLeadsInside);
        EXPECT_EQ(job({c.path}).detail, "s nothing to remove") << c.name;
        EXPECT_EQ(warnLinesWith(kLeadsInside), before + 1) << c.name;
    }
    EXPECT_EQ(readText(cache + "/keep/k.log"), "kept");
    EXPECT_TRUE(exists(cache + "/old.log"));
    expectIntact(v);
}

TEST_F(AttackTest, AnEntryNotMadeYetBelowAFolderNamedLikeADriveIsPlacedToo) {
    const std::string cache = dir("cache");
    makeOld(cache + "/old.log");
    const std::string links = dir("links");
    fs::create_directory_symlink(cache, links + "/tocache");
    // On Linux "x:" is a name like any other, not a drive, though it does
    // not exist yet: the entry lies in the cache all the same.
    rules.neverTouch.push_back(links + "/tocache/x:/keep");
    EXPECT_EQ(job({cache}).detail, "s nothing to remove");
    EXPECT_TRUE(exists(cache + "/old.log"));
}

TEST_F(AttackTest, ALinkOfAnotherAccountIsNotFollowedToARoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
    const std::string target = dir("target"), shared = dir("shared");
    makeOld(target + "/sub/f.log", "theirs");
    fs::create_directory_symlink(target, shared + "/planted");
    ASSERT_EQ(::lchown((shared + "/planted").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(target, shared + "/mine");

    const int before = warnLinesWith("belongs to another account");
    EXPECT_EQ(job({shared + "/planted/sub"}).detail, "s nothing to remove");
    EXPECT_EQ(warnLinesWith("belongs to another account"), before + 1);
    EXPECT_EQ(readText(target + "/sub/f.log"), "theirs");
    // A link of the running user (or of the administrators) is followed.
    EXPECT_EQ(job({shared + "/mine/sub"}).detail, "s removed 1 of 1");
}

// -------------------------------------------- changes after the backup

TEST_F(AttackTest, ARewriteThatPutsTheModificationTimeBackIsNotDeleted) {
    const std::string root = dir("root"), bk = sb.root() + "/bk";
    const std::string f = makeOld(root + "/report.txt", "old text");
    rules.system = {fileRule("s", {root})};
    const JobOutcome out = doJob(rules, {"s"}, bk, false, false, [&](const std::string&) {
        const auto when = fs::last_write_time(f);
        test::writeText(f, "new text");  // same length
        fs::last_write_time(f, when);
    });
    EXPECT_EQ(out.detail, "s removed 0 of 1");
    EXPECT_EQ(readText(f), "new text");
}

TEST_F(AttackTest, AFileOpenedAfterTheLockTestIsNotDeleted) {
    const std::string root = dir("root"), bk = sb.root() + "/bk";
    const std::string f = makeOld(root + "/open.txt", "in use");
    rules.system = {fileRule("s", {root})};
    std::unique_ptr<test::FileHolder> holder;
    const JobOutcome out = doJob(rules, {"s"}, bk, false, false,
                                 [&](const std::string&) { holder = std::make_unique<test::FileHolder>(sb, f); });
    EXPECT_EQ(out.detail, "s removed 0 of 1");
    EXPECT_EQ(readText(f), "in use");
}

// ---------------------------------------------------- backup folders

TEST_F(AttackTest, BackupFoldersAreNeverCleaned) {
    const std::string a = dir("a"), b = dir("b"), bk = b + "/backups";
    makeOld(a + "/a.log", "a");
    makeOld(b + "/b.log", "b");
    rules.system = {fileRule("a", {a}), fileRule("b", {b})};
    // The job's own backup folder: the second category holds it and is refused whole.
    EXPECT_EQ(doJob(rules, {"a", "b"}, bk, false, false, nullptr).detail, "a removed 1 of 1; b nothing to remove");
    ASSERT_EQ(test::archivedFiles(bk).at("f0/a.log"), "a");
    EXPECT_TRUE(exists(b + "/b.log"));
    // Later, without a backup folder, and in a scan: still left alone.
    EXPECT_EQ(doJob(rules, {"b"}, "", false, false, nullptr).detail, "b nothing to remove");
    const std::vector<Item> items = doScan(rules, false, nullptr);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].count, 0);
    EXPECT_EQ(test::archivedFiles(bk).size(), 1u);
    EXPECT_EQ(loadBackupFolders().value(), std::vector<std::string>{bk});
}

TEST_F(AttackTest, ABackupFolderInAProtectedFolderIsRefused) {
    const std::string v = victim("victim"), root = dir("root");
    makeOld(root + "/f.log");
    for (const std::string& bk : {v + "/backups", v}) {
        EXPECT_EQ(job({root}, bk).detail, "s backup verify FAILED, nothing deleted") << bk;
        EXPECT_TRUE(test::archivedFiles(v).empty());
    }
    EXPECT_TRUE(exists(root + "/f.log"));
    EXPECT_FALSE(exists(v + "/backups"));
    EXPECT_TRUE(loadBackupFolders().value().empty());
}

// Another account can put an entry of the marker's name into a folder it
// may write to. Only a plain file of the running user (or of root) is the
// marker; whatever else stands there, in a root, the folder above it or one
// below it, the category is measured and cleaned as usual, with one WARN
// line each time.
TEST_F(AttackTest, OnlyOurOwnPlainFileIsTheBackupsMarker) {
    constexpr const char* kNotOurMarker = "named as the backups' marker";
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    const std::string ownFile = sb.tmp() + "/own-file";
    test::writeText(ownFile, "");
    struct Case {
        const char* name;
        bool protects;
        bool needsRoot;  // to give an entry to another account
        std::function<void(const std::string& marker)> plant;
    };
    const std::vector<Case> cases = {
        {"our own plain file", true, false, [](const std::string& m) { test::writeText(m, ""); }},
        {"a plain file of another account", false, true,
         [&](const std::string& m) {
             test::writeText(m, "");
             ASSERT_EQ(::chown(m.c_str(), kNobody, kNobody), 0);
         }},
        {"a folder of ours", false, false, [](const std::string& m) { fs::create_directory(m); }},
        {"a folder of another account", false, true,
         [&](const std::string& m) {
             fs::create_directory(m);
             ASSERT_EQ(::chown(m.c_str(), kNobody, kNobody), 0);
         }},
        {"our link to our own plain file", false, false, [&](const std::string& m) { fs::create_symlink(ownFile, m); }},
        {"a link of another account to our own plain file", false, true,
         [&](const std::string& m) {
             fs::create_symlink(ownFile, m);
             ASSERT_EQ(::lchown(m.c_str(), kNobody, kNobody), 0);
         }},
    };
    int skipped = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && !root) {
            ++skipped;
            continue;
        }
        for (const std::string where : {"in the root", "in the folder above it", "in a folder below it"}) {
            SCOPED_TRACE(std::string(c.name) + " " + where);
            const bool below = where == "in a folder below it";
            const std::string above = dir(std::string(c.name) + " " + where), cat = above + "/cat";
            makeOld(cat + "/a.log", "a");
            makeOld(cat + "/sub/b.log", "b");
            const std::string markerFolder = where == "in the root" ? cat : below ? cat + "/sub" : above;
            const std::string marker = markerFolder + "/" + std::string(kBackupMarkerName);
            c.plant(marker);
            Rule rule = fileRule("cat", {cat});
            rule.include = {"*.log"};
            rules.system = {rule};
            // A marker below the root protects its own folder alone.
            const int selected = !c.protects ? 2 : below ? 1 : 0;

            const int warnsBefore = warnLinesWith(kNotOurMarker);
            const std::vector<Item> items = doScan(rules, false, nullptr);
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].count, selected);
            EXPECT_EQ(warnLinesWith(kNotOurMarker), warnsBefore + (c.protects ? 0 : 1));
            EXPECT_EQ(doJob(rules, {"cat"}, "", false, false, nullptr).detail,
                      selected == 0 ? std::string("cat nothing to remove")
                                    : "cat removed " + std::to_string(selected) + " of " + std::to_string(selected));
            EXPECT_EQ(warnLinesWith(kNotOurMarker), warnsBefore + (c.protects ? 0 : 2));
            EXPECT_EQ(exists(cat + "/a.log"), c.protects && !below);
            EXPECT_EQ(exists(cat + "/sub/b.log"), c.protects);
            EXPECT_TRUE(fs::symlink_status(marker).type() != fs::file_type::not_found) << "the planted entry stays";
        }
    }
    EXPECT_EQ(readText(ownFile), "");
    if (skipped > 0) GTEST_SKIP() << skipped << " cases need root to give an entry to another account";
}

// A job's backup folder that already holds another account's file of the
// marker's name would take archives that nothing protects: the backup fails
// and nothing is deleted, and the file is not ours to replace.
TEST_F(AttackTest, ABackupFolderHoldingAnotherAccountsMarkerTakesNoArchive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
    const std::string root = dir("root"), bk = dir("bk");
    makeOld(root + "/f.log", "data");
    const std::string marker = bk + "/" + std::string(kBackupMarkerName);
    test::writeText(marker, "planted");
    ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);

    const int warnsBefore = warnLinesWith("backup folder not usable");
    EXPECT_EQ(job({root}, bk).detail, "s backup verify FAILED, nothing deleted");
    EXPECT_EQ(warnLinesWith("backup folder not usable"), warnsBefore + 1);
    EXPECT_EQ(readText(root + "/f.log"), "data");
    EXPECT_EQ(readText(marker), "planted");
    struct stat st{};
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(test::archivedFiles(bk).empty());
    EXPECT_TRUE(loadBackupFolders().value().empty()) << "not remembered either";
}

TEST_F(AttackTest, ArchivesAreReadableByTheUserAlone) {
    const std::string root = dir("root"), bk = dir("existing");
    makeOld(root + "/f.log");
    const mode_t before = ::umask(022);
    EXPECT_EQ(job({root}, bk).detail, "s removed 1 of 1");
    ::umask(before);
    const auto archive = fs::directory_iterator(bk)->path().string();
    EXPECT_EQ(test::modeOf(archive), 0600u);
}

// ------------------------------------------------ hostile never-touch

TEST_F(AttackTest, ANeverTouchEntryHoldingNulProtectsWhatLiesBeforeIt) {
    const std::string v = dir("victim");
    makeOld(v + "/precious.doc", "precious");
    rules.neverTouch = {v + std::string("\0tail", 5)};
    EXPECT_EQ(neverList(rules), NeverList{normPath(v)});
    EXPECT_EQ(job({v}).detail, "s nothing to remove");
    EXPECT_EQ(job({sb.tmp()}).detail, "s nothing to remove");
    EXPECT_EQ(readText(v + "/precious.doc"), "precious");
}

// Hostile rules beside ordinary ones: the ordinary are measured and cleaned
// as before; the hostile give nothing, and the log says why without a path.
TEST_F(AttackTest, HostileRulesGiveNothingAndOrdinaryOnesWorkAsBefore) {
    const std::string v = victim("victim");
    const std::string tmp = dir("cache");
    makeOld(tmp + "/a.log", "12345");
    makeOld(tmp + "/b.log", "678");
    const std::string links = dir("links");
    fs::create_directory_symlink(v, links + "/lnk");
    rules.system = {
        fileRule("ordinary", {tmp}),
        fileRule("relative", {"victim", "%WINDIR%"}),
        fileRule("through-link", {links + "/lnk/sub"}),
        // Resolved by the system, this would be the folder that holds the cache.
        fileRule("dotdot", {links + "/lnk/.."}),
    };
    const std::vector<Item> items = doScan(rules, false, nullptr);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].bytes, 8);
    EXPECT_EQ(items[0].count, 2);
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i].count, 0) << items[i].id;
    const JobOutcome out = doJob(rules, {"ordinary", "relative", "through-link", "dotdot"}, "", false, false, nullptr);
    EXPECT_EQ(out.detail,
              "ordinary removed 2 of 2; relative nothing to remove; through-link nothing to remove; dotdot nothing to "
              "remove");
    EXPECT_EQ(out.freed, 8);
    expectIntact(v);
    EXPECT_GE(warnLinesWith("rule relative: a path that is not absolute"), 1);
    EXPECT_GE(warnLinesWith("rule through-link: " + std::string(kLeadsInside)), 1);
    for (const auto& line : logTail(kRecentLines)) EXPECT_EQ(line.find(sb.root()), std::string::npos) << line;
}

}  // namespace
}  // namespace sorvel
