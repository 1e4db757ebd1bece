#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"
#include "workflows/install.h"
#include "workflows/self_update.h"

namespace sorvel {
namespace {

using test::Reply;
using test::Sandbox;

// Matches any part of a line among the last kRecentLines, so a text logged by an earlier step of
// the same test counts too.
bool logged(const std::string& text) {
    for (const auto& line : logTail(kRecentLines))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The crontab line of the check: its own minute and the same minute half an hour later.
std::string cronLine(const std::string& copy) {
    // The expected line is built from the minute that was saved, so comparing it with the table
    // also proves that the two agree. A saved 7 gives "7,37 * * * *"; a minute below 30 keeps the
    // second value within 59.
    const int m = loadTaskMinute();
    return std::to_string(m) + "," + std::to_string(m + 30) + " * * * * \"" + copy + "\" run # Sorvel\n";
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::addCrontab(sb);
        platform::makeDirs(sb.dataDir(), 0700);
    }
    Sandbox sb;
};

TEST_F(InstallTest, CopiesTheProgramAddsTheTaskAndTheEntry) {
    EXPECT_EQ(install(), "");
    const std::string copy = sb.dataFile("Sorvel.exe");
    // install() copies the program that is running, which here is the test program itself.
    EXPECT_EQ(test::readText(copy), test::readText(platform::executablePath()));
    EXPECT_EQ(test::modeOf(copy), 0700u);
    EXPECT_EQ(test::readText(test::crontabPath(sb)), cronLine(copy));
    const std::string entry = test::readText(sb.xdgDataHome() + "/applications/Sorvel.desktop");
    // The line break in the searched text pins the end of the line: the entry starts the copy with
    // no arguments, unlike the crontab line, which adds "run".
    EXPECT_NE(entry.find("Exec=\"" + copy + "\"\n"), std::string::npos) << entry;
    EXPECT_TRUE(logged("INFO  scheduled task Sorvel created (every 30 minutes)"));

    // Again: the task and the entry are replaced, not doubled.
    EXPECT_EQ(install(), "");
    // The whole table is compared, so a second line for the same program would fail here.
    EXPECT_EQ(test::readText(test::crontabPath(sb)), cronLine(copy));
}

TEST_F(InstallTest, EachInstallationHasItsOwnMinuteKeptOnReinstall) {
    ASSERT_EQ(install(), "");
    const int minute = loadTaskMinute();
    ASSERT_GE(minute, 0);
    ASSERT_LT(minute, 30);
    EXPECT_EQ(test::modeOf(sb.dataFile("task.json")), 0600u);
    const std::string copy = sb.dataFile("Sorvel.exe");
    // Reinstalled, also after an uninstall: the same minute.
    uninstall();
    // The minute has to outlive uninstall(), or a reinstalled PC would move to another time.
    ASSERT_EQ(install(), "");
    EXPECT_EQ(loadTaskMinute(), minute);
    EXPECT_EQ(test::readText(test::crontabPath(sb)), cronLine(copy));

    // Fresh installations spread over the half hour instead of all taking :00.
    std::set<int> seen;
    for (int i = 0; i < 8; ++i) {
        // With the saved minute gone, install() has to draw a new one.
        std::filesystem::remove(sb.dataFile("task.json"));
        ASSERT_EQ(install(), "");
        const int m = loadTaskMinute();
        ASSERT_GE(m, 0);
        ASSERT_LT(m, 30);
        EXPECT_EQ(test::readText(test::crontabPath(sb)), cronLine(copy));
        seen.insert(m);
    }
    // Three different values out of eight draws is a loose bound on purpose: if all 30 minutes are
    // equally likely, fewer than three come up about once in six million runs.
    EXPECT_GE(seen.size(), 3u);
}

TEST_F(InstallTest, ADamagedOrStrangeSavedMinuteIsDrawnAgain) {
    // Just past the end of the range 0 to 29, below it, unreadable, and a number stored as text.
    // None of them may stop install() or lead to a minute outside the range.
    for (const char* saved : {"{\"minute\":30}", "{\"minute\":-3}", "not json", "{\"minute\":\"5\"}"}) {
        SCOPED_TRACE(saved);
        test::writeText(sb.dataFile("task.json"), saved);
        ASSERT_EQ(install(), "");
        const int m = loadTaskMinute();
        EXPECT_GE(m, 0);
        EXPECT_LT(m, 30);
    }
}

TEST_F(InstallTest, OtherCrontabLinesStayAsTheyWere) {
    const std::string before = "# my jobs\n0 3 * * * backup-photos\n";
    // This comment begins with the program's own marker but goes on, so matching "# Sorvel" as a
    // mere prefix would delete someone else's line.
    const std::string after = "*/5 * * * * poll-mail # Sorvelish\n";
    // The old line names another path, so it has to be recognised by its marker. It stands between
    // the two foreign lines to show that both keep their order while the new line goes to the end.
    test::writeText(test::crontabPath(sb), before + "*/30 * * * * \"/old/Sorvel.exe\" run # Sorvel\n" + after);
    ASSERT_EQ(install(), "");
    EXPECT_EQ(test::readText(test::crontabPath(sb)), before + after + cronLine(sb.dataFile("Sorvel.exe")));
}

TEST_F(InstallTest, PathWithSpacesStaysInsideTheQuotes) {
    platform::setEnv("LOCALAPPDATA", sb.root() + "/App Data");
    // dataDir() follows the variable set just above, so the folder made in SetUp no longer serves
    // and the new one has to be made.
    platform::makeDirs(dataDir(), 0700);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(test::readText(test::crontabPath(sb)), cronLine(sb.root() + "/App Data/Sorvel/Sorvel.exe"));
}

TEST_F(InstallTest, FailingSchedulerGivesTheWarningButStillMakesTheEntry) {
    // Puts a failing crontab in place of the working one from SetUp.
    test::addCrontab(sb, true);
    // The returned text is the warning for the user; an empty string means there is none. The
    // scheduler's own words go to the log, as the next checks show.
    EXPECT_EQ(install(), "Automatic checks could not be added. Open Sorvel from the Start menu to check.");
    EXPECT_TRUE(logged("WARN  crontab /Create: crontab: cannot reach the cron daemon"));
    EXPECT_TRUE(logged("WARN  could not add the scheduled check: "));
    EXPECT_TRUE(test::exists(sb.xdgDataHome() + "/applications/Sorvel.desktop"));
}

TEST_F(InstallTest, UnwritableCopyIsLoggedWithTheFolderAndTheRestGoesOn) {
    // A folder where the copy should go cannot be written as a file.
    platform::makeDirs(sb.dataFile("Sorvel.exe"), 0700);
    // A failed copy does not show in the return value, only in the log.
    EXPECT_EQ(install(), "");
    // The log holds the folder in its redacted form, so the expected text has to pass through
    // redact() as well.
    EXPECT_TRUE(logged("WARN  could not copy the app to " + redact(sb.dataDir()) + ": "));
    EXPECT_TRUE(test::exists(test::crontabPath(sb)));
}

TEST_F(InstallTest, UnwritableEntryIsOnlyLogged) {
    // A file under the name of the parent folder makes it impossible to create Sorvel.desktop
    // inside it.
    test::writeText(sb.xdgDataHome() + "/applications", "a file, not a folder");
    EXPECT_EQ(install(), "");
    EXPECT_TRUE(logged("WARN  could not add the Start menu entry: "));
}

TEST_F(InstallTest, RunningFromTheInstalledCopyLeavesItAsItIs) {
    test::FakeServer server;
    server.on("POST", "/api/agent/pair", Reply::json(200, R"({"token":"svl_T1"})"));
    server.on("GET", "/api/agent/rules", Reply::json(200, "{}"));
    server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"auto","intervalDays":7,"lastScan":0})"));
    server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
    server.on("GET", "/api/agent/job", Reply::json(200, "{}"));
    server.on("GET", "/api/client-info", Reply::json(200, R"({"Available":false})"));

    const std::string copy = sb.dataFile("Sorvel.exe");
    // writeFile gives back an error, so false means that the write succeeded.
    ASSERT_FALSE(platform::writeFile(copy, platform::readFile(SORVEL_BINARY).value(), 0700));
    // A second name for the same file: any rewrite of the copy would leave
    // this name on the old file.
    const std::string sameFile = sb.root() + "/same-file";
    std::filesystem::create_hard_link(copy, sameFile);

    // The environment is the sandbox's, inherited.
    platform::Launch connect;
    // Starting the copy itself makes the running program and the target of the installation the
    // same file, which is the case under test.
    connect.program = copy;
    connect.args = {"-server", server.origin(), "connect", "AAAA1111"};
    auto ran = platform::runAndWait(connect);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exitStatus, 0) << ran->output;
    // The command prints the phase, a space and the error text; with no error the space stays
    // before the line break.
    EXPECT_EQ(ran->output, "connected \n");

    EXPECT_TRUE(std::filesystem::equivalent(copy, sameFile)) << "the installed copy was written";
    EXPECT_EQ(test::readText(test::crontabPath(sb)), cronLine(copy));
    // The child process wrote these lines, so they are read from the log file in the shared data
    // folder.
    const std::string log = test::readText(sb.dataFile("sorvel.log"));
    EXPECT_NE(log.find("INFO  scheduled task Sorvel created (every 30 minutes)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not copy the app"), std::string::npos) << log;
}

TEST_F(InstallTest, UninstallRemovesWhatItOwnsAndKeepsTheRest) {
    const std::string others = "0 3 * * * backup-photos\n";
    test::writeText(test::crontabPath(sb), others);
    ASSERT_EQ(install(), "");
    // Written after install() so that every file surely exists: the first two have to go, the last
    // two have to stay.
    for (const char* f : {"config.json", "state.json", "ui.json", "sorvel.log"}) test::writeText(sb.dataFile(f), "{}");
    // The token is also held in memory, and uninstall() has to clear it there as well as delete
    // config.json.
    setAccessToken("svl_secret");
    uninstall();
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
    EXPECT_FALSE(test::exists(sb.dataFile("state.json")));
    EXPECT_FALSE(test::exists(sb.xdgDataHome() + "/applications/Sorvel.desktop"));
    EXPECT_EQ(test::readText(test::crontabPath(sb)), others);
    EXPECT_TRUE(test::exists(sb.dataFile("Sorvel.exe")));
    EXPECT_TRUE(test::exists(sb.dataFile("ui.json")));
    EXPECT_TRUE(test::exists(sb.dataFile("sorvel.log")));
    EXPECT_EQ(accessToken(), "");
    EXPECT_TRUE(logged("INFO  uninstalled: schedule, saved connection and Start menu entry removed"));
}

TEST_F(InstallTest, UninstallWithoutATaskWarnsAndGoesOn) {
    test::writeText(sb.dataFile("config.json"), "{}");
    // Nothing was installed, so there is no crontab line to delete. That failure may not keep the
    // saved connection from being removed.
    uninstall();
    EXPECT_TRUE(logged("WARN  crontab /Delete: "));
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
}

// ------------------------------------------------------------------ the scheduled task's own copy

TEST(ProgramCopy, MadeWholeWhenMissingOrDifferentAndNothingElseIsTouched) {
    struct Case {
        const char* name;
        const char* before;  // at the copy's name: its content, "folder" or "link"; nullptr: nothing
        bool programThere;
        int written;         // 1 written, 0 already up to date, -1 refused
        const char* after;   // the copy's content afterwards; nullptr: not a file
    };
    // "program v1" and "program v2" are both 10 bytes long, so a check by size alone would wrongly
    // take the old copy as up to date.
    const std::vector<Case> cases = {
        {"no copy yet: made", nullptr, true, 1, "program v2"},
        {"an older copy: replaced", "program v1 (longer)", true, 1, "program v2"},
        {"the same size, other bytes: replaced", "program v1", true, 1, "program v2"},
        {"up to date: left as it is", "program v2", true, 0, "program v2"},
        {"a folder in its place: refused and left", "folder", true, -1, nullptr},
        {"a link in its place: refused, nothing written through it", "link", true, -1, nullptr},
        {"no program to copy: the copy stays as it was", "program v1", false, -1, "program v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = c.before ? c.before : "";
        if (before == "link" && platform::systemName() == "windows") continue;  // Wine makes no links
        // A sandbox for each case, so that the listing of the folder at the end holds nothing from
        // the case before.
        Sandbox sb;
        const std::string dir = sb.root() + "/data";
        platform::makeDirs(dir, 0700);
        const std::string program = dir + "/Sorvel.exe", copy = dir + "/Sorvel-task.exe";
        if (c.programThere) test::writeText(program, "program v2");
        // The folder is not empty, so replacing it would lose something.
        if (before == "folder") platform::makeDirs(copy + "/inside", 0700);
        else if (before == "link") std::filesystem::create_symlink(sb.root() + "/elsewhere", copy);
        else if (c.before) test::writeText(copy, before);
        const auto idBefore = platform::pathInfo(copy, false);

        auto r = refreshProgramCopy(program, copy);
        // Folds the result into one number: an error becomes -1, otherwise the returned value
        // tells written (1) from left alone (0).
        EXPECT_EQ(r ? static_cast<int>(*r) : -1, c.written) << (r ? "" : r.error().text());
        if (before == "folder" || before == "link") {
            EXPECT_NE(r.error().text().find("is not a copy of the program but something else"), std::string::npos);
        }
        if (c.after) {
            EXPECT_EQ(test::readText(copy), c.after);
            if (c.written == 1 && platform::systemName() != "windows") {
                EXPECT_EQ(test::modeOf(copy), 0700u);
            }
            if (c.written == 0) {
                // Equal content would not tell an untouched file from a new one with the same
                // bytes; the file's id does.
                EXPECT_EQ(platform::pathInfo(copy, false)->id, idBefore->id) << "not written again";
            }
        }
        if (before == "link") {
            // The link points at a name that does not exist, so writing through it would have
            // created that file.
            EXPECT_FALSE(test::exists(sb.root() + "/elsewhere"));
        }
        // Nothing half written beside it.
        std::set<std::string> names;
        // Comparing the complete listing catches a temporary file under any name.
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        std::set<std::string> want{"Sorvel-task.exe"};
        if (c.programThere) want.insert("Sorvel.exe");
        if (!c.before && !c.programThere) want.clear();
        EXPECT_EQ(names, want);
    }
}

// The task's copy through the real scheduler where the system has one apart
// from the installed copy (Windows).
class TaskProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests below can rely on
        // a path that is not empty.
        if (taskProgramPath().empty()) GTEST_SKIP() << "one rename updates the installed copy here, which the task starts";
        // The sandbox's stand-ins go first on PATH with a ":" that Windows
        // does not split at; the system's own scheduler is wanted here.
        platform::setEnv("PATH", path);
        platform::makeDirs(sb.dataDir(), 0700);
    }
    // The order of these three members matters, as they are initialised from top to bottom: this
    // reads PATH before the sandbox changes it, and sandboxPath reads it afterwards. Moving sb up
    // would lose the system's own PATH.
    const std::string path = platform::getEnv("PATH");
    Sandbox sb;
    const std::string sandboxPath = platform::getEnv("PATH");
};

TEST_F(TaskProgram, InstallMakesItUninstallRemovesItAndTheTaskStartsIt) {
    ASSERT_EQ(install(), "") << ::testing::PrintToString(logTail(5));
    const std::string copy = taskProgramPath();
    EXPECT_EQ(test::readText(copy), test::readText(installedExePath()));
    // The fifth argument is the command the task runs; the quotes keep a path with spaces in one
    // piece.
    EXPECT_EQ(taskCreateArgs().at(4), "\"" + copy + "\" run");
    // Without the scheduler: the task of that name belongs to the other
    // tests under this system's scheduler too, and stays for them.
    platform::setEnv("PATH", sandboxPath);
    uninstall();
    EXPECT_FALSE(platform::pathInfo(copy, false));
    EXPECT_TRUE(platform::pathInfo(installedExePath(), false)) << "the installed copy stays";
    // Without its own copy the task would start the installed copy.
    EXPECT_EQ(taskCreateArgs().at(4), "\"" + installedExePath() + "\" run");
}

TEST_F(TaskProgram, AFolderInItsPlaceIsLeftAndTheTaskStartsTheInstalledCopy) {
    const std::string copy = taskProgramPath();
    // The inner folder is there to prove later that the content survived, not just the name.
    platform::makeDirs(copy + "\\kept", 0700);
    test::LogMark mark;
    // Failing to make the task's own copy gives no warning to the user, because the task can still
    // start the installed copy.
    ASSERT_EQ(install(), "") << ::testing::PrintToString(logTail(5));
    EXPECT_FALSE(mark.linesWith("WARN  could not copy the app for the scheduled check to ").empty());
    EXPECT_TRUE(platform::pathInfo(copy + "\\kept", false)) << "the folder is left as it was";
    EXPECT_EQ(taskCreateArgs().at(4), "\"" + installedExePath() + "\" run") << "never a folder as the program";
}

TEST_F(TaskProgram, AConnectedInstallationWithoutItIsMendedAtTheNextStart) {
    // Plain text stands in for the program: it is only copied and compared here, never started.
    test::writeText(installedExePath(), "the installed program");
    const std::string copy = taskProgramPath();
    // Uninstalled: nothing to mend.
    tidyUpdateFiles();
    EXPECT_FALSE(platform::pathInfo(copy, false));

    // A saved connection is what makes the next call mend the copy; the call before it, without
    // config.json, made nothing.
    test::writeText(sb.dataFile("config.json"), R"({"token":"svl_T1"})");
    test::LogMark mark;
    tidyUpdateFiles();
    EXPECT_EQ(test::readText(copy), "the installed program");
    EXPECT_FALSE(mark.linesWith("INFO  the scheduled check now starts its own copy of the app").empty());

    // An update later: brought up to date at the next start.
    test::writeText(installedExePath(), "the next version");
    tidyUpdateFiles();
    EXPECT_EQ(test::readText(copy), "the next version");
}

}  // namespace
}  // namespace sorvel
