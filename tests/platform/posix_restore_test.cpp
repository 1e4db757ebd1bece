#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/platform.h"
#include "tests/support/sandbox.h"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

// A file named by a restore, then taken away again: only while its name
// still leads to it, and never another file that has that name by now.
TEST(NewFileUnplace, TakesAwayOnlyTheNameThatStillLeadsToTheFile) {
    struct Case {
        const char* name;
        bool place;         // named before it is taken back
        bool nameReplaced;  // another file has its name by then
        bool takenAway;
        const char* left;  // what the name holds afterwards; nullptr: nothing
    } cases[] = {
        {"named, and still under its name", true, false, true, nullptr},
        {"its name now another file's", true, true, false, "another"},
        {"never named", false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox sb;
        const std::string dir = sb.tmp() + "/d";
        fs::create_directories(dir);
        auto folder = Folder::open(dir, false);
        ASSERT_TRUE(folder);
        auto file = folder->createFile("new.tmp", 0600);
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->append("restored"));
        if (c.place) {
            ASSERT_FALSE(file->place("a", nullptr));
        }
        if (c.nameReplaced) {
            test::writeText(dir + "/other", "another");
            fs::rename(dir + "/other", dir + "/a");
        }
        EXPECT_EQ(!file->unplace(), c.takenAway);
        *file = NewFile();
        if (c.left) {
            EXPECT_EQ(test::readText(dir + "/a"), c.left);
        } else {
            EXPECT_FALSE(test::exists(dir + "/a"));
        }
        EXPECT_TRUE(fs::is_empty(dir) || c.left) << "nothing else is left";
    }
}

// A folder the restore made just as its parent moved away is taken back,
// and only while it is an empty folder: never a file, a link, or a folder
// that something was put in meanwhile.
TEST(FolderRemoveEmptyFolder, RemovesOnlyAnEmptyFolderItself) {
    struct Case {
        const char* name;
        std::function<void(const std::string& at)> make;
        bool removed;
    } cases[] = {
        {"an empty folder", [](const std::string& at) { fs::create_directory(at); }, true},
        {"a folder with a file in it",
         [](const std::string& at) {
             fs::create_directory(at);
             std::ofstream(at + "/f") << "kept";
         },
         false},
        {"a file", [](const std::string& at) { std::ofstream(at) << "kept"; }, false},
        {"a link to an empty folder",
         [](const std::string& at) {
             fs::create_directory(at + "-target");
             fs::create_directory_symlink(at + "-target", at);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox sb;
        const std::string dir = sb.tmp() + "/d";
        fs::create_directories(dir);
        c.make(dir + "/made");
        auto folder = Folder::open(dir, false);
        ASSERT_TRUE(folder);
        EXPECT_EQ(!folder->removeEmptyFolder("made"), c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/made")), !c.removed);
        if (fs::exists(dir + "/made-target")) EXPECT_TRUE(fs::is_directory(dir + "/made-target"));
    }
}

}  // namespace
}  // namespace sorvel::platform
