#include <gtest/gtest.h>

#include "app/connection.h"
#include "app/files.h"
#include "app/log.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"
#include "workflows/install.h"

namespace sorvel {
namespace {

using test::Sandbox;

bool logged(const std::string& text) {
    for (const auto& line : logTail(kRecentLines))
        if (line.find(text) != std::string::npos) return true;
    return false;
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
    EXPECT_EQ(test::readText(copy), test::readText(platform::executablePath()));
    EXPECT_EQ(test::modeOf(copy), 0700u);
    EXPECT_EQ(test::readText(test::crontabPath(sb)), "*/30 * * * * \"" + copy + "\" run # Sorvel\n");
    const std::string entry = test::readText(sb.xdgDataHome() + "/applications/Sorvel.desktop");
    EXPECT_NE(entry.find("Exec=\"" + copy + "\"\n"), std::string::npos) << entry;
    EXPECT_TRUE(logged("INFO  scheduled task Sorvel created (every 30 minutes)"));

    // Again: the task and the entry are replaced, not doubled.
    EXPECT_EQ(install(), "");
    EXPECT_EQ(test::readText(test::crontabPath(sb)), "*/30 * * * * \"" + copy + "\" run # Sorvel\n");
}

TEST_F(InstallTest, PathWithSpacesStaysInsideTheQuotes) {
    platform::setEnv("LOCALAPPDATA", sb.root() + "/App Data");
    platform::makeDirs(dataDir(), 0700);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(test::readText(test::crontabPath(sb)),
              "*/30 * * * * \"" + sb.root() + "/App Data/Sorvel/Sorvel.exe\" run # Sorvel\n");
}

TEST_F(InstallTest, FailingSchedulerGivesTheWarningButStillMakesTheEntry) {
    test::addCrontab(sb, true);
    EXPECT_EQ(install(), "Automatic checks could not be added. Open Sorvel from the Start menu to check.");
    EXPECT_TRUE(logged("WARN  schtasks /Create: crontab: cannot reach the cron daemon"));
    EXPECT_TRUE(logged("WARN  could not add the scheduled check: "));
    EXPECT_TRUE(test::exists(sb.xdgDataHome() + "/applications/Sorvel.desktop"));
}

TEST_F(InstallTest, UnwritableCopyIsLoggedWithTheFolderAndTheRestGoesOn) {
    // A folder where the copy should go cannot be written as a file.
    platform::makeDirs(sb.dataFile("Sorvel.exe"), 0700);
    EXPECT_EQ(install(), "");
    EXPECT_TRUE(logged("WARN  could not copy the app to " + redact(sb.dataDir()) + ": "));
    EXPECT_TRUE(test::exists(test::crontabPath(sb)));
}

TEST_F(InstallTest, UnwritableEntryIsOnlyLogged) {
    test::writeText(sb.xdgDataHome() + "/applications", "a file, not a folder");
    EXPECT_EQ(install(), "");
    EXPECT_TRUE(logged("WARN  could not add the Start menu entry: "));
}

TEST_F(InstallTest, UninstallRemovesWhatItOwnsAndKeepsTheRest) {
    const std::string others = "0 3 * * * backup-photos\n";
    test::writeText(test::crontabPath(sb), others);
    ASSERT_EQ(install(), "");
    for (const char* f : {"config.json", "state.json", "ui.json", "sorvel.log"}) test::writeText(sb.dataFile(f), "{}");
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
    uninstall();
    EXPECT_TRUE(logged("WARN  schtasks /Delete: "));
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
}

}  // namespace
}  // namespace sorvel
