/*
 * Runs runMain inside the test process, with callbacks in place of the program's real modes, and
 * checks which one it picks and with what arguments. Each test has a Sandbox, whose data folder
 * receives the log that several tests read back. The later tests make a mode throw and follow the
 * failure through the log, the message box, the report and the exit status. normalizeCode, which
 * gives connect codes their final form, is tested directly at the end.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/connection.h"
#include "core/log.h"
#include "app/shell.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::Sandbox;

// Modes that record what the shell chose.
struct Recorder {
    // One text for each mode called, arguments included, so a single comparison checks both the
    // choice and what was passed.
    std::vector<std::string> calls;
    // The triggers handed to report, kept apart from the calls so that a report is not mistaken
    // for a mode.
    std::vector<std::string> reports;
    // The callbacks hold a pointer to this Recorder, so it must outlive the Modes it returns and
    // stay at its address. Tests may replace single callbacks in the result; the rest go on
    // recording.
    Modes modes() {
        Modes m;
        m.scheduled = [this](bool force, bool dry) {
            calls.push_back(std::string("run force=") + (force ? "1" : "0") + " dry=" + (dry ? "1" : "0"));
            return 0;
        };
        m.connect = [this](const std::string& code) {
            calls.push_back("connect " + code);
            return 0;
        };
        m.uninstall = [this] {
            calls.push_back("uninstall");
            return 0;
        };
        m.interactive = [this] {
            calls.push_back("interactive");
            return 0;
        };
        m.report = [this](const std::string& trigger) { reports.push_back(trigger); };
        return m;
    }
};

// The raw arguments and the one call they must lead to, in the Recorder's wording.
struct DispatchCase {
    std::vector<std::string> args;
    std::string call;
};

TEST(RunMain, DispatchesOnTheFirstPositionalArgumentExactly) {
    // Only the exact lower-case words choose a mode; other words, such as "Run" or "runs", open
    // the interactive one, as does an empty first argument even with "run" behind it. For connect
    // just the next argument is the code, so "ab-cd", "12-34" gives ABCD, and a missing code
    // arrives as empty text.
    const std::vector<DispatchCase> cases = {
        {{}, "interactive"},
        {{"run"}, "run force=0 dry=0"},
        {{"-force", "run"}, "run force=1 dry=0"},
        {{"-dry-run", "--force", "run"}, "run force=1 dry=1"},
        {{"run", "-force"}, "run force=0 dry=0"},
        {{"Run"}, "interactive"},
        {{"RUN"}, "interactive"},
        {{"runs"}, "interactive"},
        {{"connect"}, "connect "},
        {{"connect", "ab12-cd 34"}, "connect AB12CD34"},
        {{"connect", "ab-cd", "12-34"}, "connect ABCD"},
        {{"uninstall"}, "uninstall"},
        {{"", "run"}, "interactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Sandbox sb;
        Recorder r;
        std::ostringstream out, err;
        EXPECT_EQ(runMain(c.args, r.modes(), out, err), 0);
        // Fatal, because the next line reads the first element, which does not exist when no mode
        // was called.
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0], c.call);
        EXPECT_EQ(out.str(), "");
    }
}

TEST(RunMain, VersionPrintsOneLineAndStillLogsTheStart) {
    Sandbox sb;
    Recorder r;
    std::ostringstream out, err;
    EXPECT_EQ(runMain({"version"}, r.modes(), out, err), 0);
    EXPECT_EQ(out.str(), "Sorvel 1.3.0\n");
    // The version is answered by runMain itself, without a mode.
    EXPECT_TRUE(r.calls.empty());
    const std::string log = test::readText(sb.dataFile("sorvel.log"));
    EXPECT_NE(log.find("INFO  ---- start ---- args=[version]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  Sorvel 1.3.0 | "), std::string::npos) << log;
}

TEST(RunMain, StartLineListsEveryRawArgumentFlagsIncluded) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    // The line shows the arguments as typed, joined by single spaces: flags keep their one or two
    // dashes, and no argument at all gives empty brackets.
    const std::vector<Case> cases = {
        {{}, "INFO  ---- start ---- args=[]\n"},
        {{"-dry-run", "--force", "run", "extra"}, "INFO  ---- start ---- args=[-dry-run --force run extra]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Sandbox sb;
        Recorder r;
        std::ostringstream out, err;
        runMain(c.args, r.modes(), out, err);
        const std::string log = test::readText(sb.dataFile("sorvel.log"));
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

TEST(RunMain, ServerFlagLosesEveryTrailingSlash) {
    Sandbox sb;
    Recorder r;
    std::ostringstream out, err;
    // The version command is enough here, as the address is set from the flag before the command
    // is carried out and can be read from serverURL() afterwards.
    runMain({"-server", "https://example.test///", "version"}, r.modes(), out, err);
    EXPECT_EQ(serverURL(), "https://example.test");
}

TEST(RunMain, MalformedFlagExitsTwoBeforeAnythingIsLogged) {
    Sandbox sb;
    Recorder r;
    std::ostringstream out, err;
    EXPECT_EQ(runMain({"-nope", "run"}, r.modes(), out, err), 2);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_NE(err.str().find("-server string"), std::string::npos);
    // Not even the data folder may be made: a malformed call must leave nothing on the disk.
    EXPECT_FALSE(test::exists(sb.dataDir()));
}

TEST(RunMain, HelpExitsZeroWithTheSameListing) {
    Sandbox sb;
    Recorder r;
    std::ostringstream out, err;
    EXPECT_EQ(runMain({"-h"}, r.modes(), out, err), 0);
    // The same usage text as for a malformed flag goes to the error stream; only the exit status
    // differs.
    EXPECT_NE(err.str().find("scan now even if a recent scan exists"), std::string::npos);
    EXPECT_TRUE(r.calls.empty());
}

}  // namespace

// Outside the unnamed namespace, so that its name is exported and can appear
// in a stack trace.
[[gnu::noinline]] void failDeepInside(bool stdException) {
    // The two kinds of failure the guard must tell apart: one with a message for the log, and an
    // int, which carries none and is logged as "unknown failure".
    if (stdException) throw std::runtime_error("injected failure");
    throw 42;
}

namespace {

// An exception that leaves a mode must not end the process. runMain catches it, logs it with a
// stack trace, shows a message box, reports "panic" and returns 2.
TEST(RunMain, GuardCatchesAFailureLogsShowsReportsAndExitsTwo) {
    Sandbox sb;
    platform::setEnv("DISPLAY", ":99");  // so the stand-in message box records what it was shown
    for (bool stdException : {true, false}) {
        SCOPED_TRACE(stdException ? "std::exception" : "other type");
        Recorder r;
        // Only the scheduled mode is replaced, so the report still reaches the Recorder.
        Modes m = r.modes();
        m.scheduled = [&](bool, bool) -> int {
            failDeepInside(stdException);
            return 0;
        };
        std::ostringstream out, err;
        EXPECT_EQ(runMain({"run"}, m, out, err), 2);
        EXPECT_EQ(r.reports, std::vector<std::string>{"panic"});
        // The last log entry belongs to this pass, although both passes write to one log. The
        // trace must be part of the same entry, as the function's name is looked for in the same
        // text.
        auto tail = logTail(1);
        ASSERT_EQ(tail.size(), 1u);
        EXPECT_NE(tail[0].find(stdException ? "ERROR panic: injected failure\n" : "ERROR panic: unknown failure\n"),
                  std::string::npos)
            << tail[0];
        EXPECT_NE(tail[0].find("failDeepInside"), std::string::npos) << "the trace shows where it was thrown\n"
                                                                   << tail[0];
    }
    const std::string shown = test::readText(sb.root() + "/zenity.log");
    EXPECT_NE(shown.find("--title=Sorvel"), std::string::npos) << shown;
    EXPECT_NE(shown.find("--text=Sorvel stopped unexpectedly. A report is being sent so it can be fixed."),
              std::string::npos)
        << shown;
}

TEST(RunMain, ReportFollowsTheClosedMessageBox) {
    Sandbox sb;
    platform::setEnv("DISPLAY", ":99");
    // The message box stand-in leaves a mark when it is closed; the report
    // must see it.
    sb.addTool("zenity", "touch \"" + sb.root() + "/closed\"");
    Recorder r;
    Modes m = r.modes();
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which does not fit a mode that returns a status.
    m.interactive = []() -> int { throw std::logic_error("x"); };
    bool closedFirst = false;
    // Looks for the mark at the moment the report is made. Checked after runMain, the mark would
    // be there in either order.
    m.report = [&](const std::string&) { closedFirst = test::exists(sb.root() + "/closed"); };
    std::ostringstream out, err;
    EXPECT_EQ(runMain({}, m, out, err), 2);
    EXPECT_TRUE(closedFirst);
}

TEST(NormalizeCode, RemovesDashesAndSpacesThenUpperCases) {
    // Dashes and spaces go wherever they stand, so a code of nothing else becomes empty. Other
    // characters stay, such as the underscore, and only ASCII letters change case.
    EXPECT_EQ(normalizeCode("ab12-cd 34"), "AB12CD34");
    EXPECT_EQ(normalizeCode("--  -"), "");
    EXPECT_EQ(normalizeCode("r3vt_8hwn"), "R3VT_8HWN");
    EXPECT_EQ(normalizeCode("\xc3\xa9x"), "\xc3\xa9X");  // bytes beyond ASCII pass unchanged
}

}  // namespace
}  // namespace sorvel
