// What only Windows names can do to the walk and the job: reserved device
// names, trailing dots and spaces, names of 255 UTF-16 units, paths beyond
// MAX_PATH, names that are not valid UTF-16 and stream names. Each is taken
// exactly as it is, or passed over, and nothing beside the selection moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "core/connection.h"
#include "platform/platform.h"
#include "server/api.h"
#include "tests/support/fake_server.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// The "\\?\" form: the system takes the name as it is, CON and "a." included.
fs::path longForm(const std::string& path) { return fs::path(L"\\\\?\\" + fs::u8path(path).wstring()); }

// The stream is a temporary, closed at the end of its statement, so the write time set after it is
// the last change to the file. 24 * 400 hours puts that time 400 days back.
void oldFileAt(const fs::path& p) {
    std::ofstream(p, std::ios::binary) << "xyz";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
}

class WindowsNames : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> n{0};
        base = platform::joinPath(platform::tempDir(),
                                  "sorvel-names-" + std::to_string(platform::processId()) + "-" + std::to_string(n++));
        root = base + "\\odd";
        // "odd-beside" begins with the whole of "odd", so a check that compared paths as mere
        // text, without the separator, would take this folder to be inside the selection.
        beside = base + "\\odd-beside";
        fs::create_directories(longForm(root));
        fs::create_directories(longForm(beside));
    }
    void TearDown() override {
        std::error_code ec;
        // The long form is needed for the removal too, since the tree holds names such as CON and
        // "dot.". The error code is there so that a failed removal does not throw.
        fs::remove_all(longForm(base), ec);
    }
    Rule rule() const {
        Rule r;
        r.id = "odd";
        r.name = "odd";
        r.tier = "safe";
        r.paths = {root};
        return r;
    }
    // Cuts root and one separator off the front: with root "C:\t\odd", the path
    // "C:\t\odd\deep\end.tmp" becomes "deep\end.tmp". The order of candidates() is kept, so a
    // comparison with this list checks the order as well.
    std::vector<std::string> selected() const {
        std::vector<std::string> out;
        for (const auto& c : candidates({}, rule())) out.push_back(c.path().substr(root.size() + 1));
        return out;
    }

    std::string base, root, beside;
};

TEST_F(WindowsNames, ReservedDottedLongAndDeepNamesAreTakenAsTheyAre) {
    const std::string longName = std::string(251, 'n') + ".tmp";  // 255 UTF-16 units
    std::string deep = "deep";
    // Twelve levels of one separator and 24 letters add 300 characters to "deep", with the letters
    // running from a to l.
    for (int i = 0; i < 12; ++i) deep += "\\" + std::string(24, 'a' + i);  // past MAX_PATH
    const std::vector<std::string> names = {"CON", "nul", "COM1", "aux.txt", "dot.", "space ", "\xe2\x82\xac.log", longName};
    for (const auto& n : names) oldFileAt(longForm(root + "\\" + n));
    fs::create_directories(longForm(root + "\\" + deep));
    oldFileAt(longForm(root + "\\" + deep + "\\end.tmp"));
    for (const auto& n : names) oldFileAt(longForm(beside + "\\" + n));

    std::vector<std::string> want = names;
    want.push_back(deep + "\\end.tmp");
    // Sorted by bytes, capitals come first and the name that begins with byte e2 comes last: COM1,
    // CON, aux.txt, the deep file, "dot." and so on. selected() has to give the same order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(selected(), want);

    Rules rules;
    rules.system = {rule()};
    const JobOutcome out = doJob(rules, {"odd"}, "", false, false, [](const std::string&) {});
    // Eight names and the one deep file make "odd removed 9 of 9".
    EXPECT_EQ(out.detail, "odd removed " + std::to_string(want.size()) + " of " + std::to_string(want.size()));
    for (const auto& n : want) EXPECT_FALSE(fs::exists(longForm(root + "\\" + n))) << n;
    EXPECT_TRUE(fs::exists(longForm(root + "\\" + deep))) << "folders stay";
    for (const auto& n : names) EXPECT_TRUE(fs::exists(longForm(beside + "\\" + n))) << "beside: " << n;
}

TEST_F(WindowsNames, ANameThatIsNotValidUtf16IsPassedOverAndKept) {
    // Made through the C runtime's wide open: the library's own streams
    // convert the name on the way and refuse it.
    const std::wstring lone = longForm(root).wstring() + L"\\lone\xD800.tmp";
    // The hex escape in the name ends at the dot, which leaves D800: the first half of a surrogate
    // pair without its second half, for which there is no valid UTF-8.
    std::FILE* f = _wfopen(lone.c_str(), L"wb");
    if (!f) GTEST_SKIP() << "this system cannot make such a name (Wine's are Unix names, always UTF-8)";
    std::fputs("xyz", f);
    std::fclose(f);
    oldFileAt(longForm(root + "\\plain.tmp"));
    EXPECT_EQ(selected(), std::vector<std::string>{"plain.tmp"});
    Rules rules;
    rules.system = {rule()};
    // The total is 1, not 2: a name passed over is left out of the count, rather than reported as
    // a file that could not be removed.
    EXPECT_EQ(doJob(rules, {"odd"}, "", false, false, [](const std::string&) {}).detail, "odd removed 1 of 1");
    f = _wfopen(lone.c_str(), L"rb");
    EXPECT_NE(f, nullptr) << "never turned into another name, never touched";
    if (f) std::fclose(f);
    (void)_wremove(lone.c_str());
}

TEST_F(WindowsNames, StreamsParentsAndSeparatorsAreNoNames) {
    oldFileAt(longForm(root + "\\a"));
    auto folder = platform::Folder::open(root, false);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_TRUE(folder->entry("a"));
    // The file "a" exists, and "a::$DATA" is the system's other name for its plain contents, so
    // such names must be refused for their form, not for want of a file. isLocked() answers true
    // for them, which tells a caller to leave them alone.
    for (const char* bad : {"a:stream", "a::$DATA", "..", ".", "x\\a", "x/a", ""}) {
        EXPECT_FALSE(folder->entry(bad)) << bad;
        EXPECT_FALSE(folder->openFolder(bad)) << bad;
        EXPECT_TRUE(folder->isLocked(bad, {})) << bad;
    }
    EXPECT_TRUE(fs::exists(longForm(root + "\\a")));
}

TEST_F(WindowsNames, AFileHeldOpenIsLockedAndKept) {
    const std::string file = root + "\\held.tmp";
    oldFileAt(longForm(file));
    {
        std::ifstream holder(longForm(file));
        ASSERT_TRUE(holder.is_open());
        EXPECT_TRUE(platform::isLocked(file)) << "share mode 0 is refused while another handle is open";
        Rules rules;
        rules.system = {rule()};
        // The held file is the one file in the folder, so nothing is left for the job, and the
        // detail is not "0 of 1".
        EXPECT_EQ(doJob(rules, {"odd"}, "", false, false, [](const std::string&) {}).detail, "odd nothing to remove");
    }
    EXPECT_FALSE(platform::isLocked(file));
    EXPECT_TRUE(fs::exists(longForm(file)));
}

TEST(WindowsHttp, FailuresAreNetErrValues) {
    test::FakeServer plain;
    plain.on("GET", "/x", test::Reply::json(200, "{}"));
    const std::vector<std::string> origins = {
        "http://127.0.0.1:" + std::to_string(test::closedPort()),  // nobody listens
        "https://" + plain.origin().substr(7),                      // TLS to a plain server
    };
    for (const auto& origin : origins) {
        setServerURL(origin);
        // apiOnce() is given a path and no server, so the address has to be set before it. A
        // MaybeError is true when it holds an error.
        MaybeError err = apiOnce("GET", "/x", nullptr, nullptr, "");
        ASSERT_TRUE(err) << origin;
        EXPECT_TRUE(err->isNetErr()) << origin << ": " << err->text();
        EXPECT_FALSE(err->text().empty()) << origin;
    }
}

}  // namespace
}  // namespace sorvel
