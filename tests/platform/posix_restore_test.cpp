#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace sorvel::platform
