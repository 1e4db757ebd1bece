/*
 * Runs the scan on real files in a sandbox. candidates shows which files a single rule selects,
 * and doScan turns a whole rule set into items with totals. The tests go from the filters (name,
 * age, depth) through links, mounts and protected folders to reporting, progress calls and the
 * limit on parallel walks. The progress hook and the clock are set outside the scan call, so a
 * test that sets one passes null afterwards, before the local object it refers to is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>

#include "core/clock.h"
#include "core/json_record.h"
#include "cleanup/scanner.h"
#include "tests/cleanup/tree.h"
#include "tests/support/mount.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::fileRule;
using test::makeFile;
using test::makeOld;
using test::relative;
using test::Sandbox;

// The test framework builds a new fixture for every test, so each starts with its own sandbox and
// no files from another test.
class ScanTest : public ::testing::Test {
protected:
    // Accepts nested names and folders that already exist, so a test can call it for "mounts" and
    // then for "mounts/other".
    std::string dir(const std::string& name) {
        const std::string d = sb.tmp() + "/" + name;
        test::fs::create_directories(d);
        return d;
    }
    // Without a guard argument nothing is protected. The result keeps the order of candidates, so
    // comparing it with a list checks the order too.
    std::vector<std::string> select(const Rule& rule, const std::string& base, const Guard& never = {}) {
        return relative(candidates(never, rule), base);
    }
    Sandbox sb;
};

// Pattern and file name are both folded, so "*.TMP" finds "X.Tmp" and "[AB]*" finds "b.log".
// Wildcards in rule paths differ: they match case exactly.
TEST_F(ScanTest, IncludePatternsFoldCaseOnBothSides) {
    const std::string root = dir("inc");
    for (const char* n : {"A.LOG", "X.Tmp", "b.log", "c.log.old", "log"}) makeOld(root + "/" + n);
    struct Case {
        std::vector<std::string> include;
        std::vector<std::string> want;
    };
    // A pattern must cover the whole name, so "*.log" leaves out "c.log.old" and "log" takes just
    // "log". One matching pattern is enough, and a malformed one does not spoil its neighbours. An
    // empty list means no filter, whereas a list holding only a malformed pattern selects nothing.
    const std::vector<Case> cases = {
        {{"*.log"}, {"A.LOG", "b.log"}},
        {{"*.TMP"}, {"X.Tmp"}},
        {{}, {"A.LOG", "X.Tmp", "b.log", "c.log.old", "log"}},
        {{"*.log*"}, {"A.LOG", "b.log", "c.log.old"}},
        {{"log"}, {"log"}},
        {{"[AB]*"}, {"A.LOG", "b.log"}},
        {{"[", "*.tmp"}, {"X.Tmp"}},  // a malformed pattern matches nothing
        {{"["}, {}},
        {{"?"}, {}},
    };
    for (const auto& c : cases) {
        Rule r = fileRule("inc", {root});
        r.include = c.include;
        EXPECT_EQ(select(r, root), c.want) << "include " << (c.include.empty() ? "(none)" : c.include[0]);
    }
}

// File times are set relative to a single reading of the test clock, so the exact 7-day boundary
// can be tested without real time moving it.
TEST_F(ScanTest, AgeCutOffInWholeHoursTakenAtTheStart) {
    test::TestClock clock;
    const auto t = clock.now();
    const std::string root = dir("age");
    makeFile(root + "/a_7d1m", "x", t - 24h * 7 - 1min);
    makeFile(root + "/b_7d", "x", t - 24h * 7);
    makeFile(root + "/c_6d23h", "x", t - 24h * 6 - 23h);
    makeFile(root + "/d_12h1s", "x", t - 12h - 1s);
    makeFile(root + "/e_now", "x", t);
    makeFile(root + "/f_ahead", "x", t + 1h);
    struct Case {
        double minAgeDays;
        std::vector<std::string> want;
    };
    // 0.5 days is 12 hours, which the 12h1s file passes by one second. With 7.04 days the fraction
    // is cut: kept, it would ask for almost 58 minutes beyond 7 days and lose the file that is one
    // minute over. -1 moves the cut-off a day ahead, so even the file dated one hour ahead is
    // taken. The huge values must end up as "nothing" and "everything" instead of overflowing.
    const std::vector<Case> cases = {
        {7, {"a_7d1m"}},  // strictly before the cut-off: exactly 7 days is not old enough
        {7.04, {"a_7d1m"}},  // 168.96 hours count as 168
        {0.5, {"a_7d1m", "b_7d", "c_6d23h", "d_12h1s"}},
        {0.04, {"a_7d1m", "b_7d", "c_6d23h", "d_12h1s"}},  // 0.96 hours: the moment of the scan
        {0, {"a_7d1m", "b_7d", "c_6d23h", "d_12h1s"}},
        {-1, {"a_7d1m", "b_7d", "c_6d23h", "d_12h1s", "e_now", "f_ahead"}},
        {1e300, {}},
        {-1e300, {"a_7d1m", "b_7d", "c_6d23h", "d_12h1s", "e_now", "f_ahead"}},
    };
    for (const auto& c : cases) {
        Rule r = fileRule("age", {root});
        r.minAgeDays = c.minAgeDays;
        EXPECT_EQ(select(r, root), c.want) << "minAgeDays " << c.minAgeDays;
    }
}

TEST_F(ScanTest, RecurseFalseTakesOnlyTheRootsOwnFiles) {
    const std::string root = dir("rec");
    makeOld(root + "/top.log");
    makeOld(root + "/Sub/deep.log");
    makeOld(root + "/Sub/Deeper/deepest.log");
    // The last row has no recurse field at all, which must act like null and true. The lists are
    // the full result; for false the loop expects just "top.log".
    const std::vector<std::tuple<const char*, std::vector<std::string>>> cases = {
        {R"("recurse":false)", {"Sub/Deeper/deepest.log", "Sub/deep.log", "top.log"}},
        {R"("recurse":null)", {"Sub/Deeper/deepest.log", "Sub/deep.log", "top.log"}},
        {R"("recurse":true)", {"Sub/Deeper/deepest.log", "Sub/deep.log", "top.log"}},
        {R"("id":"x")", {"Sub/Deeper/deepest.log", "Sub/deep.log", "top.log"}},
    };
    for (const auto& [field, all] : cases) {
        Rule r;
        // The folder is pasted into the JSON unescaped, which works as long as its path holds no
        // quote or backslash.
        ASSERT_FALSE(json::decode(std::string("{") + field + R"(,"paths":[")" + root + "\"]}", r));
        const bool recurse = std::string(field) != R"("recurse":false)";
        EXPECT_EQ(select(r, root), recurse ? all : std::vector<std::string>{"top.log"}) << field;
    }
}

// Capitals sort before "_", which sorts before small letters, and "Ä" comes last because its UTF-8
// bytes lie above ASCII. Folder A's files appear at A's own place, sorted by the same rule.
TEST_F(ScanTest, NamesInByteOrderDepthFirst) {
    const std::string root = dir("order");
    for (const char* n : {"a", "B", "_", "A/z", "A/Y", "Ä"}) makeOld(root + "/" + n);
    EXPECT_EQ(select(fileRule("o", {root}), root), (std::vector<std::string>{"A/Y", "A/z", "B", "_", "a", "Ä"}));
}

TEST_F(ScanTest, LinksAndOtherEntriesAreNeitherWalkedNorTaken) {
    const std::string root = dir("links"), outside = dir("outside");
    makeOld(root + "/real.log");
    makeOld(outside + "/secret.log");
    test::fs::create_directory_symlink(outside, root + "/dirlink");
    test::fs::create_symlink(outside + "/secret.log", root + "/filelink.log");
    test::fs::create_symlink(root + "/nowhere", root + "/dangling.log");
    // The pipe has a matching name but is not a regular file. Creation is asserted because without
    // the pipe the later check would pass without testing it.
    auto fifo = platform::runAndWait({"mkfifo", {root + "/pipe.log"}, {}, {}});
    ASSERT_TRUE(fifo && fifo->exitStatus == 0);
    // Placed beside the root, not in it, so the walk of the root does not meet it. A trailing "/"
    // or "/." normally makes the system look through a link, so those spellings must be recognised
    // as the link too.
    test::fs::create_directory_symlink(root, sb.tmp() + "/rootlink");

    EXPECT_EQ(select(fileRule("l", {root}), root), std::vector<std::string>{"real.log"});
    // A walk root that is itself a link yields nothing, even with a wildcard
    // that keeps it as a root.
    for (const char* spelling : {"", "/", "//", "/.", "/./"})
        EXPECT_TRUE(candidates({}, fileRule("l", {sb.tmp() + "/rootlink" + spelling})).empty()) << spelling;
    // expandRule keeps a link to a folder for a wildcard, so the refusal has to come from the
    // walk.
    EXPECT_TRUE(candidates({}, fileRule("l", {sb.tmp() + "/root*"})).empty());
    EXPECT_TRUE(candidates({}, fileRule("l", {root + "/filelink.log"})).empty());
}

TEST_F(ScanTest, AMountedFolderIsNeitherWalkedNorTaken) {
    const std::string root = dir("mounts");
    makeOld(root + "/real.log");
    const std::string point = dir("mounts/other");
    const test::Mount mount = test::Mount::tmpfs(point);
    // Without the mount, the next file would land in an ordinary subfolder and rightly be
    // selected, so the test is skipped instead of failing.
    if (!mount.mounted()) GTEST_SKIP() << "needs the right to mount";
    makeOld(point + "/on-another-device.log");
    EXPECT_EQ(select(fileRule("m", {root}), root), std::vector<std::string>{"real.log"});
    // sumDir takes no rule but must stop at the same boundary: one file, not two.
    EXPECT_EQ(sumDir(root).files, 1);
}

// The root lies above a protected folder, so it counts as unsafe as a whole. Even a.log and
// other/o.log, which are outside that folder, are not taken.
TEST_F(ScanTest, NeverTouchInsideARootRefusesTheWholeRoot) {
    const std::string root = dir("cache");
    makeOld(root + "/a.log");
    makeOld(root + "/Keep/k.log");
    makeOld(root + "/other/o.log");
    Rules rules;
    rules.neverTouch = {root + "/KEEP/"};  // another spelling of the same key
    rules.system = {fileRule("c", {root})};
    EXPECT_TRUE(candidates(guardOf(rules), rules.system[0]).empty());
    // The refused category still gets an item, with zero totals, so it does not vanish from the
    // list.
    const std::vector<Item> items = doScan(rules, false, nullptr);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].bytes, 0);
    EXPECT_EQ(items[0].count, 0);
    // Walking the sibling folder is fine.
    rules.system[0].paths = {root + "/other"};
    // The guard is built again from the same rules; only the narrower path makes the difference.
    EXPECT_EQ(select(rules.system[0], root, guardOf(rules)), std::vector<std::string>{"other/o.log"});
}

// Protection holds for everything below an entry, whether the rule names a folder, a single file
// or a wildcard that expands to a folder there.
TEST_F(ScanTest, RootInsideNeverTouchTakesNothing) {
    const std::string never = dir("protected");
    makeOld(never + "/sub/a.log");
    makeOld(never + "/sub/deeper/b.log");
    Rules rules;
    rules.neverTouch = {never};
    EXPECT_TRUE(candidates(guardOf(rules), fileRule("p", {never + "/sub"})).empty());
    EXPECT_TRUE(candidates(guardOf(rules), fileRule("p", {never + "/sub/a.log"})).empty());
    EXPECT_TRUE(candidates(guardOf(rules), fileRule("p", {never + "/s*"})).empty());
}

TEST_F(ScanTest, RulePathsNamingFilesMissingPathsAndMalformedPatterns) {
    const std::string root = dir("paths");
    makeOld(root + "/one.log");
    makeOld(root + "/two.log");
    makeOld(root + "/[abc]/inside.log");
    struct Case {
        std::string path;
        std::vector<std::string> want;
    };
    // "[abc]" stands for one letter, a, b or c, and no such folder exists. "[[]abc]" matches a
    // literal "[" followed by "abc]", which is the folder's real name.
    const std::vector<Case> cases = {
        {root + "/one.log", {"one.log"}},
        {root + "/*.log", {}},  // wildcards name folders only
        {root + "/[abc", {}},
        {root + "/[abc]", {}},  // a set, not the folder's literal name
        {root + "/missing", {}},
        {root + "/[[]abc]", {"[abc]/inside.log"}},
    };
    for (const auto& c : cases) EXPECT_EQ(select(fileRule("p", {c.path}), root), c.want) << c.path;

    Rules rules;
    // Paths that select nothing are not errors: both categories are still reported, with zeros.
    rules.system = {fileRule("files-only", {root + "/*.log"}), fileRule("unclosed", {root + "/[abc"})};
    const std::vector<Item> items = doScan(rules, false, nullptr);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.bytes, 0) << item.id;
        EXPECT_EQ(item.count, 0) << item.id;
    }
}

// The first category holds 524288 + 524288 + 100 = 1048676 bytes, logged as 1.0 MB; the second
// holds 100 + 4 = 104, logged as 0.0 MB. File sub/3 counts in both, because overlapping categories
// are not reconciled.
TEST_F(ScanTest, ItemsCarryTotalsAdminMarksAndOneLogLinePerCategory) {
    const std::string a = dir("a"), b = dir("b");
    makeOld(a + "/1", std::string(524288, 'x'));
    makeOld(a + "/2", std::string(524288, 'y'));
    makeOld(a + "/sub/3", std::string(100, 'z'));
    makeOld(b + "/4", "1234");
    Rules rules;
    Rule first = fileRule("first", {a});
    // The mark does not stop the scan: files are counted in full, and without administrator rights
    // a note is added to the reason.
    first.admin = true;
    first.why = "Old logs";
    Rule second = fileRule("second", {a + "/sub", b});  // overlaps the first
    second.tier = "advanced";
    rules.system = {first, second};

    std::mutex m;
    std::vector<std::string> lines;
    // Categories are scanned in parallel, so the lines are collected under a lock and sorted
    // before comparing.
    const LogFunc log = [&](const std::string& line) {
        std::lock_guard g(m);
        lines.push_back(line);
    };
    const std::vector<Item> items = doScan(rules, false, log);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::encode(items[0]), R"({"id":"first","name":"first","tier":"safe","bytes":1048676,"count":3,)"
                                      R"j("why":"Old logs (needs administrator, skipped)","admin":true})j");
    EXPECT_EQ(json::encode(items[1]), R"({"id":"second","name":"second","tier":"advanced","bytes":104,"count":2,)"
                                      R"("why":"","admin":false})");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"scan first: 3 files, 1.0 MB", "scan second: 2 files, 0.0 MB"}));

    // With the second argument true the note disappears from the reason.
    EXPECT_EQ(doScan(rules, true, nullptr)[0].why, "Old logs");
}

TEST_F(ScanTest, SpecialMethods) {
    // The recycle bin is the user's trash; every regular file counts,
    // whatever its name and age, but links are still not entered.
    const std::string trash = sb.xdgDataHome() + "/Trash";
    makeFile(trash + "/files/new.bin", "12345");
    makeOld(trash + "/info/new.bin.trashinfo", "123");
    test::fs::create_directory_symlink(dir("elsewhere"), trash + "/link");
    // The link in the trash leads to this folder, so following it would add 1000 bytes to the
    // bin's total.
    makeOld(sb.tmp() + "/elsewhere/big", std::string(1000, 'x'));
    const std::string old = dir("winold");
    makeFile(old + "/a/b.txt", "1234567");

    Rules rules;
    // The include pattern and the age limit would reject every file here, so any total above zero
    // shows that the method ignores both.
    auto special = [](std::string id, std::string method, std::vector<std::string> paths = {}) {
        Rule r = fileRule(std::move(id), std::move(paths));
        r.method = std::move(method);
        r.include = {"nothing-matches-this"};
        r.minAgeDays = 1e6;
        return r;
    };
    // The winold folder is given twice, once through %TEMP%, and must count once: 7 bytes in 1
    // file. The missing path adds nothing.
    rules.system = {special("hib", "powercfg"), special("bin", "recyclebin"),
                    special("old", "windows-old", {old, "%TEMP%/winold", sb.tmp() + "/missing"}),
                    special("d", "dism"), special("D", "Dism", {old})};
    const std::vector<Item> items = doScan(rules, false, nullptr);
    ASSERT_EQ(items.size(), 4u);
    // Five rules give four items, because "dism" is left out. The bin holds 5 + 3 = 8 bytes in 2
    // files. Method names are case sensitive, so "Dism" goes through the usual filters and finds
    // nothing.
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> want = {
        {"hib", 0, 0}, {"bin", 8, 2}, {"old", 7, 1}, {"D", 0, 0}};  // "Dism" is an ordinary category
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(items[i].id, std::get<0>(want[i]));
        EXPECT_EQ(items[i].bytes, std::get<1>(want[i])) << items[i].id;
        EXPECT_EQ(items[i].count, std::get<2>(want[i])) << items[i].id;
    }
}

TEST_F(ScanTest, EmptyRuleSetGivesAnEmptyList) {
    const std::vector<Item> items = doScan(Rules{}, false, nullptr);
    EXPECT_TRUE(items.empty());
    // No rules must encode as an empty array, not as null.
    EXPECT_EQ(json::encode(items), "[]");
}

// The hook's values, recorded from the scan tasks.
struct HookCalls {
    std::mutex m;
    std::vector<std::tuple<int, int, std::string, std::int64_t>> calls;
    // The returned function keeps a pointer to this object, so the hook must be cleared before the
    // object goes away. The lock is needed because scan tasks may call it at the same time.
    ScanProgress hook() {
        return [this](int finished, int total, const std::string& name, std::int64_t count) {
            std::lock_guard g(m);
            calls.emplace_back(finished, total, name, count);
        };
    }
};

// Category i holds i files, so a count identifies its rule and a mixed-up name or total shows at
// once.
TEST_F(ScanTest, DismIsLeftOutAndTheHookCountsTheRest) {
    Rules rules;
    for (int i = 0; i < 12; ++i) {
        const std::string d = dir("c" + std::to_string(i));
        for (int k = 0; k < i; ++k) makeOld(d + "/f" + std::to_string(k));
        rules.system.push_back(fileRule("id" + std::to_string(i), {d}));
        rules.system.back().name = "Name " + std::to_string(i);
    }
    rules.system[5].method = "dism";
    HookCalls rec;
    setScanProgress(rec.hook());
    const std::vector<Item> items = doScan(rules, false, nullptr);
    setScanProgress(nullptr);

    ASSERT_EQ(items.size(), 11u);
    for (std::size_t i = 0, r = 0; i < items.size(); ++i, ++r) {
        // Steps over the rule left out: items[5] belongs to id6.
        if (r == 5) ++r;
        EXPECT_EQ(items[i].id, "id" + std::to_string(r));  // rule order
        EXPECT_EQ(items[i].count, static_cast<std::int64_t>(r));
    }
    ASSERT_EQ(rec.calls.size(), 11u);
    // Tasks may finish in any order, so the numbers are compared as a set. Eleven calls and eleven
    // different numbers mean that none was repeated.
    std::set<int> finished;
    for (const auto& [n, total, name, count] : rec.calls) {
        finished.insert(n);
        // The total covers all 12 rules, so the calls stop at 11 with the "dism" rule still
        // outstanding.
        EXPECT_EQ(total, 12);
        EXPECT_EQ(name, "Name " + std::to_string(count));  // each category's own count
    }
    EXPECT_EQ(finished, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // Once emptied, nothing is called.
    doScan(rules, false, nullptr);
    EXPECT_EQ(rec.calls.size(), 11u);
}

// Every walk asks the time once as it starts (its age cut-off) and calls
// the hook as it ends, so a clock that holds the walks back shows how many
// run together.
class GateClock final : public Clock {
public:
    // started_ - ended_ is the number of walks running now, and peak_ keeps its highest value.
    // Waiting releases the lock, which lets further walks enter and be counted.
    std::chrono::system_clock::time_point now() override {
        std::unique_lock lock(m_);
        ++started_;
        peak_ = std::max(peak_, started_ - ended_);
        cv_.notify_all();
        // Hold the first walks until four run together, then give any
        // walk beyond the limit a moment to show itself.
        if (started_ <= kMaxParallelScans) {
            // The time limit turns a scan that runs fewer than four walks into a failed check
            // instead of a hang. A fifth walk starting during the second wait would raise the peak
            // to 5.
            cv_.wait_for(lock, 10s, [&] { return started_ >= kMaxParallelScans; });
            cv_.wait_for(lock, 200ms, [&] { return started_ > kMaxParallelScans; });
        }
        return std::chrono::system_clock::now();
    }
    void sleep(std::chrono::milliseconds) override {}
    // Nobody is notified, because the waiting walks look only at started_.
    void ended() {
        std::lock_guard lock(m_);
        ++ended_;
    }
    int peak() {
        std::lock_guard lock(m_);
        return peak_;
    }

private:
    // Guards the three counters, which the walks and the hook change from different threads.
    std::mutex m_;
    std::condition_variable cv_;
    int started_ = 0, ended_ = 0, peak_ = 0;
};

// Six categories are more than the limit of four, so two must wait for a free place.
TEST_F(ScanTest, AtMostFourWalksAtOnce) {
    Rules rules;
    for (int i = 0; i < 6; ++i) {
        const std::string d = dir("p" + std::to_string(i));
        makeOld(d + "/f");
        rules.system.push_back(fileRule("p" + std::to_string(i), {d}));
    }
    GateClock gate;
    // Clock and hook both refer to the local gate, so they are in place before the scan and
    // cleared while it still exists.
    setClock(&gate);
    setScanProgress([&](int, int, const std::string&, std::int64_t) { gate.ended(); });
    const std::vector<Item> items = doScan(rules, false, nullptr);
    setScanProgress(nullptr);
    setClock(nullptr);
    EXPECT_EQ(items.size(), 6u);
    // Equality checks both sides: a lower peak means the walks did not overlap fully, a higher one
    // that the limit was passed.
    EXPECT_EQ(gate.peak(), kMaxParallelScans);
}

}  // namespace
}  // namespace sorvel
