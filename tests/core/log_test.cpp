/*
 * Checks how log lines are formatted, kept, rotated and masked. logLine and logf feed both the
 * file that openLog opens and a list of recent lines in memory, which logTail reads from its end.
 * That list outlives a single test, so the tests look at the newest entries only. Masking has two
 * strengths, redact for stored lines and the stricter redactForUpload.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::Sandbox;

TEST(LogLine, FormatPadsTheLevelToFive) {
    const platform::CivilTime t{2025, 3, 7, 9, 5, 41};
    // INFO and WARN get one space of padding plus the separator, while ERROR fills the five
    // columns and gets the separator alone. Month, day and time are padded with zeros to two
    // digits.
    EXPECT_EQ(formatLogLine(t, Level::Info, "paired"), "2025-03-07 09:05:41 INFO  paired");
    EXPECT_EQ(formatLogLine(t, Level::Warn, "w"), "2025-03-07 09:05:41 WARN  w");
    EXPECT_EQ(formatLogLine(t, Level::Error, "e"), "2025-03-07 09:05:41 ERROR e");
}

TEST(LogLine, PlainVerbsPrintValuesInTheirDefaultForm) {
    EXPECT_EQ(formatf("args=%v", std::vector<std::string>{"-force", "run"}), "args=[-force run]");
    EXPECT_EQ(formatf("args=%v", std::vector<std::string>{}), "args=[]");
    EXPECT_EQ(formatf("%v/%v", Error::plain("boom"), true), "boom/true");
    // 1.25 is exact in binary and lies midway between 1.2 and 1.3, so rounding to the even digit
    // gives 1.2.
    EXPECT_EQ(formatf("%s %d %.1f 100%%", "a", 7, 1.25), "a 7 1.2 100%");
}

// Each test gets a new fixture, and with it a Sandbox and log path of its own.
class LogFileTest : public ::testing::Test {
protected:
    Sandbox sb;
    std::string log() const { return sb.dataFile("sorvel.log"); }
};

TEST_F(LogFileTest, OpenCreatesTheFolderAndAppendsLines) {
    openLog();
    // Folder and file are for the owner only, since the log can hold personal paths.
    EXPECT_EQ(test::modeOf(sb.dataDir()), 0700u);
    EXPECT_EQ(test::modeOf(log()), 0600u);
    logLine(Level::Warn, "hello %d", 42);
    logLine(Level::Info, "two\nlines");
    const std::string text = test::readText(log());
    EXPECT_NE(text.find(" WARN  hello 42\n"), std::string::npos);
    EXPECT_NE(text.find(" INFO  two\nlines\n"), std::string::npos);
    auto tail = logTail(2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_NE(tail[1].find("two\nlines"), std::string::npos);  // one entry, line feed kept
}

TEST_F(LogFileTest, RotatesOnlyPastTheLimit) {
    platform::makeDirs(sb.dataDir(), 0700);
    // The size is compared when the log is opened, so the file is filled first and openLog called
    // after it.
    test::writeText(log(), std::string(kLogRotateBytes, 'a'));
    openLog();
    EXPECT_FALSE(test::exists(log() + ".1")) << "exactly the limit stays";

    test::writeText(log(), std::string(kLogRotateBytes + 1, 'b'));
    test::writeText(log() + ".1", "one");
    test::writeText(log() + ".2", "two");
    test::writeText(log() + ".3", "three");
    // The old .2 becomes .3 and replaces "three", .1 becomes .2, the log becomes .1 and an empty
    // log is started. The moves have to run from the highest number down, or "one" would overwrite
    // "two" before it was moved.
    openLog();
    EXPECT_EQ(test::readText(log() + ".3"), "two");
    EXPECT_EQ(test::readText(log() + ".2"), "one");
    EXPECT_EQ(test::readText(log() + ".1").size(), static_cast<std::size_t>(kLogRotateBytes + 1));
    EXPECT_EQ(test::readText(log()), "");
}

TEST_F(LogFileTest, RotationGoesOnPastAMissingStep) {
    platform::makeDirs(sb.dataDir(), 0700);
    test::writeText(log(), std::string(kLogRotateBytes + 10, 'c'));
    test::writeText(log() + ".2", "two");  // no .1 and no .3
    // With no .1 there is nothing to move to .2, and that must not stop the log itself from
    // becoming .1. The old .2 has gone to .3, so .2 ends up vacant.
    openLog();
    EXPECT_EQ(test::readText(log() + ".3"), "two");
    EXPECT_FALSE(test::exists(log() + ".2"));
    EXPECT_TRUE(test::exists(log() + ".1"));
}

TEST_F(LogFileTest, UnwritableDataDirectoryKeepsTheRecentLines) {
    // A plain file where the folder should be: nothing can be created below it.
    test::writeText(sb.localAppData() + "/Sorvel", "in the way");
    openLog();
    // No file can be opened, yet the line must still reach the list in memory, and the file in the
    // way must stay untouched.
    logf("still %s", "here");
    EXPECT_NE(logTail(1).at(0).find("still here"), std::string::npos);
    EXPECT_EQ(test::readText(sb.localAppData() + "/Sorvel"), "in the way");
}

TEST(LogTail, KeepsTheLast600) {
    // One line more than the list holds: number 1 drops out, along with whatever earlier tests
    // logged, and 2 to 601 remain.
    for (int i = 1; i <= 601; ++i) logf("tail-line %d", i);
    auto all = logTail(1000);
    ASSERT_EQ(all.size(), kRecentLines);
    EXPECT_NE(all.front().find("tail-line 2"), std::string::npos);
    auto last = logTail(250);
    ASSERT_EQ(last.size(), 250u);
    // The newest 250 of the lines up to 601 start at 601 - 250 + 1 = 352, oldest first.
    EXPECT_TRUE(last.front().ends_with("tail-line 352"));
    EXPECT_TRUE(last.back().ends_with("tail-line 601"));
}

// One input with the result expected from each of the two functions, so a row shows where they
// differ.
struct RedactCase {
    const char* name;
    std::string in;
    std::string logged;    // redact
    std::string uploaded;  // redactForUpload
};

TEST(Redact, Table) {
    Sandbox sb;
    const std::string home = sb.home();  // /tmp/... in the sandbox
    const std::string p(kTokenPrefix);
    // Both functions turn the home folder into ~ and the letters and digits after a token prefix
    // into ***. Only the upload form also replaces drive paths and certain Unix folders. Such a
    // path ends at a space, comma or semicolon, so "C:\Program Files\App\a.exe" loses only
    // "C:\Program" and the rest stays. A byte that is not UTF-8 must not end it, or the remainder
    // of the path would show.
    const std::vector<RedactCase> cases = {
        {"home folder and subfolder", "open " + home + "/Documents/a.txt", "open ~/Documents/a.txt",
         "open ~/Documents/a.txt"},
        {"other drive path", "D:\\Games\\x.log failed", "D:\\Games\\x.log failed", "<path> failed"},
        {"path with a space", "C:\\Program Files\\App\\a.exe ok", "C:\\Program Files\\App\\a.exe ok",
         "<path> Files\\App\\a.exe ok"},
        {"drive letter either case", "c:\\temp;x", "c:\\temp;x", "<path>;x"},
        {"unix folder in the list", "at /var/lib/x, then", "at /var/lib/x, then", "at <path>, then"},
        {"unix folder not in the list", "at /usr/lib/x", "at /usr/lib/x", "at /usr/lib/x"},
        {"unix folder names match case", "/Home/x /Users/y", "/Home/x /Users/y", "/Home/x <path>"},
        {"bytes that are not UTF-8 stay inside the path", "/tmp/ab\xff" "cd/secret.txt x", "/tmp/ab\xff" "cd/secret.txt x",
         "<path> x"},
        {"the same on a drive path", "C:\\Users\\x\xe9y\\file.txt", "C:\\Users\\x\xe9y\\file.txt", "<path>"},
        {"token", "token " + p + "AbC123xyz end", "token " + p + "*** end", "token " + p + "*** end"},
        {"token stops at other characters", p + "ab-cd", p + "***-cd", p + "***-cd"},
        {"prefix alone is no token", p + " x", p + " x", p + " x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.in), c.logged);
        EXPECT_EQ(redactForUpload(c.in), c.uploaded);
    }
}

TEST(Redact, HomeInAnotherCaseIsOnlyMaskedForUpload) {
    Sandbox sb;
    platform::setEnv("HOME", "/home/Bob");
    // The home folder is matched with its exact case, so /home/bob is not taken for it.
    EXPECT_EQ(redact("/home/Bob/x and /home/bob/y"), "~/x and /home/bob/y");
    // The home folder has to be replaced before the general path rule runs, or the first path
    // would become <path> as well. The second is caught by that rule because it lies under /home.
    EXPECT_EQ(redactForUpload("/home/Bob/x and /home/bob/y"), "~/x and <path>");
}

TEST(Redact, AppliesToEveryStoredLine) {
    Sandbox sb;
    // The token and the folder come in as arguments, so masking has to work on the finished line,
    // not on the format string.
    logLine(Level::Info, "token %s in %s", std::string(kTokenPrefix) + "secret99", sb.home() + "/f");
    const std::string line = logTail(1).at(0);
    EXPECT_TRUE(line.ends_with("token " + std::string(kTokenPrefix) + "*** in ~/f")) << line;
}

TEST(SysInfo, EightFields) {
    Sandbox sb;
    const std::string s = sysInfo();
    std::vector<std::string> fields;
    // Splits at " | ", three characters long. The last field has no separator after it, so it is
    // stored before the loop ends.
    for (std::size_t at = 0;;) {
        auto bar = s.find(" | ", at);
        fields.push_back(s.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 3;
    }
    ASSERT_EQ(fields.size(), 8u) << s;
    // The version is spelled out here, so this line has to change along with it.
    EXPECT_EQ(fields[0], "Sorvel 1.3.0");
    EXPECT_EQ(fields[1], std::string(platform::systemName()) + "/" + std::string(platform::processorName()));
    EXPECT_EQ(fields[3], platform::isAdmin() ? "admin=true" : "admin=false");
    EXPECT_EQ(fields[4], "host=" + platform::computerName());
    EXPECT_EQ(fields[5], "exe=" + platform::executablePath());
    EXPECT_EQ(fields[6], "data=" + dataDir());
    EXPECT_TRUE(fields[7].starts_with("server="));
}

}  // namespace
}  // namespace sorvel
