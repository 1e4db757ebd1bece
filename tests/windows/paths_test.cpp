// Windows path rules: a drive's root is "C:\" (plain "C:" is that drive's
// current folder), a share keeps both of its leading separators, and ".."
// never climbs above either.
#include <gtest/gtest.h>

#include "cleanup/walk.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

// An empty name adds nothing, so those rows show how the base alone is cleaned. In "C:\..\..\x"
// both steps up stop at the root and x stays, giving "C:\x". A relative path has no root to stop
// at: "rel\a" with three steps up uses two to come to nothing and keeps the third, "..".
TEST(WindowsPaths, JoinKeepsDriveAndShareRoots) {
    struct Row {
        const char* base;
        const char* name;
        const char* joined;
    } rows[] = {
        {"C:\\", "", "C:\\"},
        {"C:\\", "x", "C:\\x"},
        {"C:", "x", "C:\\x"},
        {"C:/Users/me", "AppData", "C:\\Users\\me\\AppData"},
        {"C:\\a\\..", "", "C:\\"},
        {"C:\\..\\..\\x", "", "C:\\x"},
        {"C:\\a\\.\\b\\\\c\\", "", "C:\\a\\b\\c"},
        {"\\\\srv\\share", "", "\\\\srv\\share\\"},
        {"\\\\srv\\share\\a\\..\\..", "", "\\\\srv\\share\\"},
        {"\\\\srv\\share\\a", "b", "\\\\srv\\share\\a\\b"},
        {"rel\\a", "..\\..\\..", ".."},
    };
    for (const Row& r : rows) EXPECT_EQ(platform::joinPath(r.base, r.name), r.joined) << r.base << " + " << r.name;
}

// "C:x" depends on that drive's current folder and "\x" on the current drive, so neither counts as
// absolute.
TEST(WindowsPaths, OnlyRootedDrivesAndSharesAreAbsolute) {
    struct Row {
        const char* path;
        bool absolute;
    } rows[] = {
        {"C:\\", true}, {"c:/x", true}, {"\\\\srv\\share", true}, {"\\\\srv\\share\\x", true},
        {"C:", false},  {"C:x", false}, {"\\x", false},           {"x\\y", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(platform::isAbsolutePath(r.path), r.absolute) << r.path;
}

// The closing separator is dropped from "C:\Temp\" but kept on a root, where it is part of the
// name.
TEST(WindowsPaths, AWalkRootIsCleanedWithoutLosingItsRoot) {
    EXPECT_EQ(walkRootPath("C:\\"), "C:\\");
    EXPECT_EQ(walkRootPath("C:\\Temp\\"), "C:\\Temp");
    EXPECT_EQ(walkRootPath("C:\\Temp\\..\\.."), "C:\\");
    EXPECT_EQ(walkRootPath("\\\\srv\\share\\x\\.."), "\\\\srv\\share\\");
}

TEST(WindowsPaths, TheDriveRootIsAPlaceAndAFolder) {
    // SystemDrive holds a drive without a separator, such as "C:", so the root is made by adding
    // one. "C:" is used when the variable is not set.
    const std::string drive = platform::getEnv("SystemDrive").empty() ? "C:" : platform::getEnv("SystemDrive");
    auto place = platform::realPlace(drive + "\\");
    ASSERT_TRUE(place) << place.error().text();
    EXPECT_EQ(place->inVolume, "\\");
    EXPECT_FALSE(place->foreignLink);
    auto folder = platform::Folder::open(drive + "\\", false);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_TRUE(folder->list());
    EXPECT_FALSE(platform::realPlace(drive)) << "a drive alone is no absolute path";
}

}  // namespace
}  // namespace sorvel
