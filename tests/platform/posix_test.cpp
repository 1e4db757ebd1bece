/*
 * Runs the platform functions against real files, processes and a shell. Sandbox supplies the
 * folders and environment variables, and addCrontab sets up the crontab that the scheduler tests
 * read back. runTaskScheduler takes arguments in the style of the Windows tool and keeps a task as
 * one tagged crontab line. Functions that only act return an optional error, so ASSERT_FALSE means
 * success. runAndWait and runTaskScheduler return a result, in which a nonzero exit status is
 * still a value and not an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"

namespace sorvel::platform {
namespace {

using test::Sandbox;

TEST(JoinPath, CleansLexically) {
    // The work is on the text alone; none of these paths need exist. ".." cannot climb above the
    // root, so "/a" with "../../b" gives "/b", but a relative path keeps it, as in "../x". Two
    // empty parts stay empty, whereas a path that cancels itself out becomes ".".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/a/b", "c", "/a/b/c"},     {"/a/b/", "c/", "/a/b/c"},  {"a", "../b", "b"},
        {"/a", "../../b", "/b"},     {"", ".local", ".local"},  {"..", "x", "../x"},
        {"/a//b/./c", "", "/a/b/c"}, {"", "", ""},              {"a/..", ".", "."},
    };
    for (const auto& [base, name, want] : cases) {
        EXPECT_EQ(joinPath(base, name), want) << base << " + " << name;
    }
}

TEST(RunAndWait, CapturesOutputAndExitStatusWithNullInput) {
    // Without input given, read must meet the end of input at once and not wait for a terminal;
    // its failure prints no-input. Both output streams land in the one output, and the order
    // between them is not checked.
    auto r = runAndWait({"/bin/sh", {"-c", "echo out; echo err >&2; read x || echo no-input; exit 3"}, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 3);
    EXPECT_NE(r->output.find("out\n"), std::string::npos);
    EXPECT_NE(r->output.find("err\n"), std::string::npos);
    EXPECT_NE(r->output.find("no-input"), std::string::npos);
}

TEST(RunAndWait, FeedsInputAndSetsEnvironment) {
    const std::string big(1 << 20, 'z');  // more than a pipe holds
    // wc prints 1 << 20 = 1048576 only if every byte arrived and the input was then closed; left
    // open, wc would wait forever.
    auto r = runAndWait({"/bin/sh", {"-c", "echo \"$MARK\"; wc -c"}, {{"MARK", "here"}}, {}}, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "here\n1048576\n");
}

TEST(RunAndWait, MissingProgramIsAnError) {
    Sandbox sb;
    auto r = runAndWait({"no-such-program-anywhere", {}, {}, {}});
    // A program that cannot be started is an error, unlike one that runs and exits with a nonzero
    // status.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("no-such-program-anywhere"), std::string::npos);
}

TEST(StartDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
    Sandbox sb;
    const std::string mark = sb.root() + "/started";
    ASSERT_FALSE(startDetached({"/bin/sh", {"-c", "touch '" + mark + "'"}, {}, {}}, true));
    // The child may still be starting when startDetached returns, so the test looks for its mark
    // up to 200 times, about 10 ms apart, before it gives up.
    for (int i = 0; i < 200 && !test::exists(mark); ++i) runAndWait({"/bin/sleep", {"0.01"}, {}, {}});
    EXPECT_TRUE(test::exists(mark));
    EXPECT_TRUE(startDetached({sb.root() + "/missing", {}, {}, {}}).has_value());
}

TEST(WriteFile, CreatesWithModeAndTightensExisting) {
    Sandbox sb;
    const std::string f = sb.tmp() + "/f";
    ASSERT_FALSE(writeFile(f, "one", 0600));
    EXPECT_EQ(test::modeOf(f), 0600u);
    // Opens the file to everyone, so the second write has to narrow the mode again, not just keep
    // what it finds.
    std::filesystem::permissions(f, std::filesystem::perms::all);
    ASSERT_FALSE(writeFile(f, "two", 0600));
    EXPECT_EQ(test::modeOf(f), 0600u);
    EXPECT_EQ(test::readText(f), "two");
}

TEST(WriteFile, ReplacesWholeOrNotAtAll) {
    Sandbox sb;
    const std::string f = sb.tmp() + "/config.json";
    ASSERT_FALSE(writeFile(f, "old", 0600));
    std::ifstream reader(f);  // opened before the write: keeps the old file
    ASSERT_FALSE(writeFile(f, "new", 0600));
    std::string seen;
    std::getline(reader, seen);
    EXPECT_EQ(seen, "old") << "the new file took the old one's place; the old was never rewritten";
    EXPECT_EQ(test::readText(f), "new");

    // A target that cannot be replaced: an error, and nothing left beside it.
    const std::string dir = sb.tmp() + "/taken";
    // The target is now a folder with something in it, which a rename cannot replace with a file.
    test::writeText(dir + "/inside", "x");
    EXPECT_TRUE(writeFile(dir, "data", 0600).has_value());
    std::vector<std::string> names;
    // The listing would show a temporary file left by the failed write. It is sorted because a
    // directory is read in no fixed order.
    for (const auto& e : std::filesystem::directory_iterator(sb.tmp())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "taken"}));
}

TEST(MakeDirs, CreatesParentsOwnerOnlyAndFailsOnAFile) {
    Sandbox sb;
    ASSERT_FALSE(makeDirs(sb.tmp() + "/a/b/c", 0700));
    // The mode must hold for the parents made on the way, not only for the last folder.
    EXPECT_EQ(test::modeOf(sb.tmp() + "/a/b"), 0700u);
    test::writeText(sb.tmp() + "/file", "x");
    EXPECT_TRUE(makeDirs(sb.tmp() + "/file/sub", 0700).has_value());
}

TEST(TaskScheduler, CreateReplacesOnlyOurTaggedLineAndDeleteRemovesIt) {
    Sandbox sb;
    test::addCrontab(sb);
    // Two lines that differ in their tag: only the one ending in "# Sorvel" may be touched.
    test::writeText(test::crontabPath(sb), "0 1 * * * backup # Other\n*/30 * * * * old # Sorvel\n");
    const std::vector<std::string> create = {"/Create", "/TN", "Sorvel", "/TR", "\"/x y/Sorvel.exe\" run",
                                             "/SC", "MINUTE", "/MO", "30", "/F"};
    // The second round meets the line the first one wrote and must replace it, not add another.
    for (int i = 0; i < 2; ++i) {
        auto r = runTaskScheduler(create);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exitStatus, 0) << r->output;
    }
    EXPECT_EQ(test::readText(test::crontabPath(sb)),
              "0 1 * * * backup # Other\n*/30 * * * * \"/x y/Sorvel.exe\" run # Sorvel\n");

    auto del = runTaskScheduler({"/Delete", "/TN", "Sorvel", "/F"});
    ASSERT_TRUE(del);
    EXPECT_EQ(del->exitStatus, 0);
    EXPECT_EQ(test::readText(test::crontabPath(sb)), "0 1 * * * backup # Other\n");

    auto again = runTaskScheduler({"/Delete", "/TN", "Sorvel", "/F"});
    ASSERT_TRUE(again);
    EXPECT_NE(again->exitStatus, 0) << "a missing task is a failure";
}

// cron hands the command to /bin/sh after turning "\%" into "%": whatever the
// folder's name, that shell must start the program at exactly its path.
TEST(TaskScheduler, TheLineStartsTheProgramWhateverItsFolderIsCalled) {
    Sandbox sb;
    test::addCrontab(sb);
    const std::string marker = sb.tmp() + "/ran";
    // Each name but the first holds something that cron or the shell treats specially: a percent
    // sign, a dollar, backquotes, quotes or a backslash. Each create replaces the line of the
    // round before, so the crontab holds exactly one line every time.
    for (const std::string folder : {"plain", "100% sure", "$HOME", "`touch pwned`", "say \"hi\"", "back\\slash",
                                     "it's", "$(id)"}) {
        SCOPED_TRACE(folder);
        const std::string program = sb.tmp() + "/" + folder + "/Sorvel.exe";
        // The program writes its first argument to the marker, which proves both that this very
        // file was started and that "run" reached it as a separate word.
        test::writeText(program, "#!/bin/sh\necho \"$1\" > '" + marker + "'\n");
        ASSERT_FALSE(setMode(program, 0700));
        auto r = runTaskScheduler({"/Create", "/TN", "Sorvel", "/TR", "\"" + program + "\" run", "/MO", "30"});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->exitStatus, 0) << r->output;

        std::string line = test::readText(test::crontabPath(sb));
        ASSERT_TRUE(line.starts_with("*/30 * * * * ") && line.ends_with(" # Sorvel\n")) << line;
        line = line.substr(13, line.size() - 13 - 10);
        std::string command;
        for (std::size_t i = 0; i < line.size(); ++i) {
            ASSERT_FALSE(line[i] == '%' && (i == 0 || line[i - 1] != '\\')) << "a bare % ends the command: " << line;
            // Does cron's part: the backslash is dropped and the next turn adds the percent sign,
            // so "100\% sure" becomes "100% sure". Other backslashes stay for the shell.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '%') continue;
            command += line[i];
        }
        // Without this the marker of the round before could pass for this one's.
        std::filesystem::remove(marker);
        auto ran = runAndWait({"/bin/sh", {"-c", command}, {}, {}});
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->exitStatus, 0) << command << "\n" << ran->output;
        EXPECT_EQ(test::readText(marker), "run\n") << command;
    }
    EXPECT_FALSE(test::exists(sb.tmp() + "/pwned"));
}

TEST(TaskScheduler, AProgramPathWithALineBreakIsRefused) {
    Sandbox sb;
    test::addCrontab(sb);
    test::writeText(test::crontabPath(sb), "0 1 * * * backup\n");
    // Written as it stands, the text after the line break would become a crontab line of its own
    // and run every minute.
    auto r = runTaskScheduler({"/Create", "/TN", "Sorvel", "/TR", "\"/a\n* * * * * evil #/Sorvel.exe\" run"});
    ASSERT_TRUE(r);
    EXPECT_NE(r->exitStatus, 0);
    EXPECT_NE(r->output.find("line break"), std::string::npos);
    EXPECT_EQ(test::readText(test::crontabPath(sb)), "0 1 * * * backup\n") << "the crontab stays as it was";
}

TEST(TaskScheduler, FailingToolGivesItsOutput) {
    Sandbox sb;
    test::addCrontab(sb, true);
    // The call itself succeeds; the tool's failure shows in the exit status, and its message is
    // passed on for the caller to show.
    auto r = runTaskScheduler({"/Create", "/TN", "Sorvel", "/TR", "x run"});
    ASSERT_TRUE(r);
    EXPECT_NE(r->exitStatus, 0);
    EXPECT_NE(r->output.find("cannot reach the cron daemon"), std::string::npos);
}

TEST(Shortcut, DesktopEntryQuotesTheInstalledCopy) {
    Sandbox sb;
    EXPECT_EQ(startMenuDir(), sb.xdgDataHome() + "/applications");
    EXPECT_EQ(shortcutContent("/home/a b/Sorvel.exe"),
              "[Desktop Entry]\nType=Application\nName=Sorvel\nExec=\"/home/a b/Sorvel.exe\"\nTerminal=false\n");
    // The quoting of Exec, then the escapes of a desktop-entry string on top.
    EXPECT_NE(shortcutContent("/p/100%/$x").find("\nExec=\"/p/100%%/\\\\$x\"\n"), std::string::npos);
    // One backslash becomes two by the quoting of Exec, and each of those is doubled again by the
    // string escape, so four stand in the file.
    EXPECT_NE(shortcutContent("/p/a\\b").find("\nExec=\"/p/a\\\\\\\\b\"\n"), std::string::npos);
    EXPECT_NE(shortcutContent("/p/a\nName=Evil").find("\nExec=\"/p/a\\nName=Evil\"\n"), std::string::npos)
        << "a line break cannot start a key of its own";
    // With the variable gone, the folder is derived from the home folder instead.
    unsetEnv("XDG_DATA_HOME");
    EXPECT_EQ(startMenuDir(), sb.home() + "/.local/share/applications");
}

TEST(Identity, AnswersFromTheSystem) {
    Sandbox sb;
    EXPECT_EQ(homeDir(), sb.home());
    unsetEnv("HOME");
    EXPECT_FALSE(homeDir().empty()) << "falls back to the password database";
    EXPECT_EQ(tempDir(), sb.tmp());
    unsetEnv("TMPDIR");
    EXPECT_EQ(tempDir(), "/tmp");
    // Compares the files themselves, not the spelling of their paths, since /proc/self/exe is a
    // link.
    EXPECT_TRUE(std::filesystem::equivalent(executablePath(), "/proc/self/exe"));
    EXPECT_GT(processId(), 0);
}

}  // namespace
}  // namespace sorvel::platform
