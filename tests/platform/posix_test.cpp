#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"

namespace sorvel::platform {
namespace {

using test::Sandbox;

TEST(JoinPath, CleansLexically) {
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
    auto r = runAndWait({"/bin/sh", {"-c", "echo out; echo err >&2; read x || echo no-input; exit 3"}, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 3);
    EXPECT_NE(r->output.find("out\n"), std::string::npos);
    EXPECT_NE(r->output.find("err\n"), std::string::npos);
    EXPECT_NE(r->output.find("no-input"), std::string::npos);
}

TEST(RunAndWait, FeedsInputAndSetsEnvironment) {
    const std::string big(1 << 20, 'z');  // more than a pipe holds
    auto r = runAndWait({"/bin/sh", {"-c", "echo \"$MARK\"; wc -c"}, {{"MARK", "here"}}, {}}, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "here\n1048576\n");
}

TEST(RunAndWait, MissingProgramIsAnError) {
    Sandbox sb;
    auto r = runAndWait({"no-such-program-anywhere", {}, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("no-such-program-anywhere"), std::string::npos);
}

TEST(StartDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
    Sandbox sb;
    const std::string mark = sb.root() + "/started";
    ASSERT_FALSE(startDetached({"/bin/sh", {"-c", "touch '" + mark + "'"}, {}, {}}, true));
    for (int i = 0; i < 200 && !test::exists(mark); ++i) runAndWait({"/bin/sleep", {"0.01"}, {}, {}});
    EXPECT_TRUE(test::exists(mark));
    EXPECT_TRUE(startDetached({sb.root() + "/missing", {}, {}, {}}).has_value());
}

TEST(WriteFile, CreatesWithModeAndTightensExisting) {
    Sandbox sb;
    const std::string f = sb.tmp() + "/f";
    ASSERT_FALSE(writeFile(f, "one", 0600));
    EXPECT_EQ(test::modeOf(f), 0600u);
    std::filesystem::permissions(f, std::filesystem::perms::all);
    ASSERT_FALSE(writeFile(f, "two", 0600));
    EXPECT_EQ(test::modeOf(f), 0600u);
    EXPECT_EQ(test::readText(f), "two");
}

TEST(MakeDirs, CreatesParentsOwnerOnlyAndFailsOnAFile) {
    Sandbox sb;
    ASSERT_FALSE(makeDirs(sb.tmp() + "/a/b/c", 0700));
    EXPECT_EQ(test::modeOf(sb.tmp() + "/a/b"), 0700u);
    test::writeText(sb.tmp() + "/file", "x");
    EXPECT_TRUE(makeDirs(sb.tmp() + "/file/sub", 0700).has_value());
}

TEST(TaskScheduler, CreateReplacesOnlyOurTaggedLineAndDeleteRemovesIt) {
    Sandbox sb;
    test::addCrontab(sb);
    test::writeText(test::crontabPath(sb), "0 1 * * * backup # Other\n*/30 * * * * old # Sorvel\n");
    const std::vector<std::string> create = {"/Create", "/TN", "Sorvel", "/TR", "\"/x y/Sorvel.exe\" run",
                                             "/SC", "MINUTE", "/MO", "30", "/F"};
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

TEST(TaskScheduler, PercentSignsCannotEndTheCommand) {
    Sandbox sb;
    test::addCrontab(sb);
    auto r = runTaskScheduler({"/Create", "/TN", "Sorvel", "/TR", "\"/a%b/Sorvel.exe\" run", "/MO", "30"});
    ASSERT_TRUE(r);
    EXPECT_EQ(test::readText(test::crontabPath(sb)), "*/30 * * * * \"/a\\%b/Sorvel.exe\" run # Sorvel\n");
}

TEST(TaskScheduler, FailingToolGivesItsOutput) {
    Sandbox sb;
    test::addCrontab(sb, true);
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
    EXPECT_NE(shortcutContent("/p/100%/$x").find("Exec=\"/p/100%%/\\$x\""), std::string::npos);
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
    EXPECT_TRUE(std::filesystem::equivalent(executablePath(), "/proc/self/exe"));
    EXPECT_GT(processId(), 0);
}

}  // namespace
}  // namespace sorvel::platform
