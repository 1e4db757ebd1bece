// Odd trees and odd rule sets: the engine must neither crash nor select
// anything outside what the rules name.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/backup_folders.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeOld;
using test::relative;
using test::Sandbox;
namespace fs = std::filesystem;

class BadInputTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    Sandbox sb;
};

std::vector<std::string> rawEntryNames(const std::string& archive) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr);
    if (!za) return {};
    std::vector<std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, ZIP_FL_ENC_RAW));
    zip_discard(za);
    return out;
}

TEST_F(BadInputTest, OddNamesAreTakenAsTheyAreAndNothingBesideThem) {
    const std::string root = dir("odd"), beside = dir("odd-beside");
    const std::vector<std::string> names = {
        " lead space", "%TEMP%",   "*",      "--help.log", "-rf",    "[x",
        "back\\slash", "line\nbreak.log", "\xff\xfe.log", "\xc3\x28", "..\\..\\up",
    };
    for (const auto& n : names) makeOld(root + "/" + n, n);
    makeOld(root + "/-d/inner");
    makeOld(beside + "/keep");
    makeOld(sb.tmp() + "/up");

    std::vector<std::string> want = names;
    want.push_back("-d/inner");
    std::sort(want.begin(), want.end());
    Rules rules;
    rules.system = {fileRule("odd", {root})};
    EXPECT_EQ(relative(candidates({}, rules.system[0]), root), want);

    const std::string backup = sb.root() + "/bk";
    const JobOutcome out = doJob(rules, {"odd"}, backup, false, false, nullptr);
    // "*", "\\" and a line break are no names on Windows: their entries are named for it.
    EXPECT_EQ(out.detail, "odd removed 12 of 12 (names changed for Windows: 4)");
    EXPECT_TRUE(fs::is_empty(root + "/-d"));
    for (const auto& n : names) EXPECT_FALSE(exists(root + "/" + n)) << n;
    EXPECT_TRUE(exists(beside + "/keep") && exists(sb.tmp() + "/up"));

    std::vector<std::string> entries;
    for (std::size_t i = 0; i < want.size(); ++i)
        entries.push_back("f" + std::to_string(i) + "/" + windowsSafeName(want[i].substr(want[i].rfind('/') + 1)));
    for (const auto& p : fs::directory_iterator(backup))
        if (p.path().filename() != kBackupMarkerName) EXPECT_EQ(rawEntryNames(p.path().string()), entries);
}

// A name may hold "\" and "..", which the comparison keys read as
// separators and parent steps: still nothing below a protected root is taken.
TEST_F(BadInputTest, NamesThatLookLikePathsDoNotLeaveAProtectedFolder) {
    const std::string never = dir("never");
    for (const char* n : {"sub/..\\..\\..\\f.log", "sub/..\\x.log", "sub/..\\..\\..\\esc/g.log", "sub/..\\../h.log",
                          "sub/..\\..\\..\\..\\..\\..\\..\\..\\i.log"})
        makeOld(never + "/" + n);
    Rules rules;
    rules.neverTouch = {never};
    rules.system = {fileRule("n", {never + "/sub"})};
    EXPECT_TRUE(candidates(guardOf(rules), rules.system[0]).empty());
    EXPECT_EQ(doJob(rules, {"n"}, "", false, false, nullptr).detail, "n nothing to remove");
}

// The same names as walk roots: a folder inside a protected one whose own
// name would make the root's key climb out of it.
TEST_F(BadInputTest, ARootNamedLikeAPathStaysInsideItsProtectedFolder) {
    const std::string never = dir("never");
    const std::string victim = makeOld(never + "/..\\..\\x/victim.log");
    Rules rules;
    rules.neverTouch = {never};
    for (const std::string& path : {never + "/*", never + "/..\\..\\x"}) {
        SCOPED_TRACE(path);
        rules.system = {fileRule("r", {path})};
        EXPECT_TRUE(candidates(guardOf(rules), rules.system[0]).empty());
        EXPECT_EQ(doJob(rules, {"r"}, "", false, false, nullptr).detail, "r nothing to remove");
        EXPECT_TRUE(exists(victim));
    }
}

TEST_F(BadInputTest, ThousandsOfNeverTouchEntries) {
    const std::string root = dir("many");
    for (int i = 0; i < 20; ++i) makeOld(root + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i));
    Rules base;
    for (int i = 0; i < 5000; ++i) {
        base.neverTouch.push_back(sb.tmp() + "/elsewhere/" + std::to_string(i));
        base.neverTouch.push_back(root + std::to_string(i));  // shares the prefix, not the element
        base.neverTouch.push_back("%TEMP%/x/" + std::to_string(i) + "/");
    }
    struct Case {
        const char* name;
        std::string last;
        std::int64_t whole, folders;
    };
    const std::vector<Case> cases = {
        {"none applies", sb.tmp() + "/other", 20, 20},
        {"one inside the root", root + "/d3/f7", 0, 15},  // only d3 holds it
        {"one holding the root", sb.tmp(), 0, 0},
    };
    for (const auto& c : cases) {
        Rules rules = base;
        rules.neverTouch.push_back(c.last);
        rules.system = {fileRule("m", {root}), fileRule("n", {root + "/d*"})};
        const std::vector<Item> items = doScan(rules, false, nullptr);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].count, c.whole) << c.name;
        EXPECT_EQ(items[1].count, c.folders) << c.name;
    }
}

// A rule path that is not absolute (written so, or left so by a placeholder
// with nothing to stand for) would walk whatever folder the agent started
// in, and is never matched against absolute never-touch entries: it selects
// nothing, and the log says so.
TEST_F(BadInputTest, RelativeRulePathsSelectNothing) {
    const std::string cwd = dir("cwd");
    makeOld(cwd + "/rel/a.log");
    makeOld(cwd + "/rel2/b.log");
    makeOld(cwd + "/AppData/Local/c.log");
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    struct Restore {
        fs::path to;
        ~Restore() { fs::current_path(to); }
    } restore{before};

    const std::vector<std::string> paths = {"", ".", "rel", "./rel/", "rel/../rel2", "rel*", "AppData/Local", "*"};
    for (const auto& p : paths) EXPECT_TRUE(candidates({}, fileRule("r", {p})).empty()) << "path \"" << p << "\"";

    Rules rules;
    rules.neverTouch = {cwd + "/rel"};
    rules.system = {fileRule("r", paths), fileRule("ok", {cwd + "/rel2"})};
    const JobOutcome out = doJob(rules, {"r", "ok"}, "", false, false, nullptr);
    EXPECT_EQ(out.detail, "r nothing to remove; ok removed 1 of 1");
    EXPECT_TRUE(exists(cwd + "/rel/a.log"));
    EXPECT_TRUE(exists(cwd + "/AppData/Local/c.log"));
    EXPECT_FALSE(exists(cwd + "/rel2/b.log"));
    const auto lines = logTail(kRecentLines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("WARN  rule r: a path that is not absolute selects nothing") != std::string::npos;
    }));
}

// Thousands of levels: longer paths than the system takes in one call, and
// more folders than the walk keeps open.
TEST_F(BadInputTest, ATreeThousandsOfLevelsDeep) {
    constexpr int kDepth = 3000;
    const std::string root = dir("deep");
    const fs::path before = fs::current_path();
    fs::current_path(root);
    for (int i = 0; i < kDepth; ++i) {
        std::ofstream(std::to_string(i % 10) + ".log") << "x";  // before the folder "d"
        std::ofstream("z.log") << "zz";  // after it: the walk must come back up to each level
        fs::create_directory("d");
        fs::current_path("d");
    }
    fs::current_path(before);

    const Rule rule = fileRule("deep", {root});
    const CandList cands = candidates({}, rule);
    ASSERT_EQ(cands.size(), 2u * kDepth);
    EXPECT_EQ(cands.back().path(), root + "/z.log");
    const DirTotals totals = sumDir(root);
    EXPECT_EQ(totals.files, 2 * kDepth);
    EXPECT_EQ(totals.bytes, 3 * kDepth);

    Rules rules;
    rules.system = {rule};
    const JobOutcome out = doJob(rules, {"deep"}, "", false, false, nullptr);
    EXPECT_EQ(out.detail, "deep removed 6000 of 6000");
    EXPECT_EQ(out.freed, 3 * kDepth);
    EXPECT_TRUE(candidates({}, rule).empty());
    // Too deep for the sandbox's own clean-up.
    auto rm = platform::runAndWait({"rm", {"-rf", root}, {}, {}});
    EXPECT_TRUE(rm && rm->exitStatus == 0);
}

// Folders vanish, come back and turn into links to a folder beside the
// root while walks, sums and jobs run: nothing crashes, and nothing beside
// the root is ever taken or deleted.
TEST_F(BadInputTest, FoldersChangingDuringTheWalk) {
    const std::string root = dir("churn"), beside = dir("beside");
    constexpr int kFolders = 24, kFiles = 10;
    // Never throws: it runs beside the walks, on folders that come and go.
    auto fill = [&](const std::string& d) {
        std::error_code ec;
        fs::create_directories(d, ec);
        for (int f = 0; f < kFiles; ++f) std::ofstream(d + "/f" + std::to_string(f)) << "x";
    };
    fill(beside);
    for (int i = 0; i < kFolders; ++i) fill(root + "/s" + std::to_string(i));

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::error_code ec;
        const std::string away = root + "/away";
        for (int round = 0; !stop; ++round) {
            const std::string s = root + "/s" + std::to_string(round % kFolders);
            fs::rename(s, away, ec);
            if (ec) continue;
            switch (round % 3) {
                case 0: fs::create_directory_symlink(beside, s, ec); break;
                case 1: fs::create_directory(s, ec); break;
                default: break;  // simply gone for a while
            }
            std::this_thread::yield();
            fs::remove(s, ec);
            fs::rename(away, s, ec);
            if (round % kFolders == 0) fill(s);
        }
    });
    struct JoinFirst {
        std::atomic<bool>& stop;
        std::thread& t;
        ~JoinFirst() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } joinFirst{stop, churn};

    Rules rules;
    rules.system = {fileRule("c", {root})};
    // The files beside the root, which a swapped-in link leads to, are the proof.
    for (int i = 0; i < 40; ++i) {
        (void)candidates({}, rules.system[0]);
        (void)sumDir(root);
        (void)doJob(rules, {"c"}, "", false, false, nullptr);
    }
    stop = true;
    churn.join();
    for (int f = 0; f < kFiles; ++f) EXPECT_TRUE(exists(beside + "/f" + std::to_string(f))) << f;
}

}  // namespace
}  // namespace sorvel
