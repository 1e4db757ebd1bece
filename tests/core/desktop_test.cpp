#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/desktop.h"
#include "core/log.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::Sandbox;

TEST(OpenDefault, HandsTheAddressToTheDesktopWithoutWaiting) {
    Sandbox sb;
    sb.addTool("xdg-open", "echo \"$@\" > \"" + sb.root() + "/started\"; sleep 2; touch \"" + sb.root() + "/finished\"");
    openDefault("http://127.0.0.1:5000/?k=secret");
    // Back before the stand-in finished: it was not waited for.
    EXPECT_FALSE(test::exists(sb.root() + "/finished"));
    for (int i = 0; i < 2000 && !test::exists(sb.root() + "/started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(test::readText(sb.root() + "/started"), "http://127.0.0.1:5000/?k=secret\n");
}

TEST(OpenDefault, FailureIsLoggedWithoutTheQuery) {
    Sandbox sb;
    std::filesystem::remove(sb.bin() + "/xdg-open");
    platform::setEnv("PATH", sb.bin());
    openDefault("http://127.0.0.1:5000/app?k=0123456789abcdef");
    const std::string line = logTail(1).at(0);
    EXPECT_NE(line.find("ERROR could not open http://127.0.0.1:5000/app: "), std::string::npos) << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
}

TEST(ShowError, WithoutADisplayGoesToStandardError) {
    Sandbox sb;
    ::testing::internal::CaptureStderr();
    showError("Sorvel", "Something failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sorvel: Something failed\n");
    EXPECT_FALSE(test::exists(sb.root() + "/zenity.log"));
}

TEST(ShowError, WithADisplayWaitsForTheMessageBox) {
    Sandbox sb;
    platform::setEnv("DISPLAY", ":0");
    sb.addTool("zenity", "sleep 0.2; echo \"$@\" > \"" + sb.root() + "/box\"");
    showError("Sorvel", "Text with <markup> & more");
    EXPECT_EQ(test::readText(sb.root() + "/box"), "--error --no-markup --title=Sorvel --text=Text with <markup> & more\n");
}

}  // namespace
}  // namespace sorvel
