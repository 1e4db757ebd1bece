#include <gtest/gtest.h>

#include "core/connection.h"
#include "core/files.h"
#include "core/version.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::Sandbox;

TEST(DataDir, FollowsLocalAppDataElseHome) {
    Sandbox sb;
    EXPECT_EQ(dataDir(), sb.localAppData() + "/Sorvel");
    platform::setEnv("LOCALAPPDATA", "");
    EXPECT_EQ(dataDir(), sb.home() + "/.local/share/Sorvel");
    platform::unsetEnv("LOCALAPPDATA");
    EXPECT_EQ(dataDir(), sb.home() + "/.local/share/Sorvel");
}

struct ConfigCase {
    const char* name;
    const char* content;  // nullptr: no file
    bool connected;
    const char* server;  // serverURL afterwards
    const char* token;   // accessToken afterwards
};

TEST(LoadConfig, Table) {
    const std::vector<ConfigCase> cases = {
        {"no file", nullptr, false, "https://flag", ""},
        {"server and token", R"({"server":"https://saved","token":"svl_abc"})", true, "https://saved", "svl_abc"},
        {"server but empty token", R"({"server":"https://saved","token":""})", false, "https://flag", ""},
        {"token and empty server", R"({"server":"","token":"t1"})", true, "https://flag", "t1"},
        {"token and no server", R"({"token":"t2"})", true, "https://flag", "t2"},
        {"keys in another case", R"({"Server":"https://s/","Token":"t3"})", true, "https://s/", "t3"},
        {"not JSON", "this is not json", false, "https://flag", ""},
        {"truncated", R"({"server":"https://saved","tok)", false, "https://flag", ""},
        {"token of the wrong type", R"({"server":"https://saved","token":42})", false, "https://flag", ""},
        {"an array", R"(["token"])", false, "https://flag", ""},
        {"empty file", "", false, "https://flag", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        platform::makeDirs(sb.dataDir(), 0700);
        if (c.content) test::writeText(sb.dataFile("config.json"), c.content);
        setServerURL("https://flag");
        setAccessToken("");
        EXPECT_EQ(loadConfig(), c.connected);
        EXPECT_EQ(serverURL(), c.server);
        EXPECT_EQ(accessToken(), c.token);
        // A read never rewrites what it found.
        if (c.content) {
            EXPECT_EQ(test::readText(sb.dataFile("config.json")), c.content);
        }
    }
    setServerURL(std::string(kDefaultServer));
    setAccessToken("");
}

struct StateCase {
    const char* name;
    const char* content;
    State want;
};

TEST(LoadState, Table) {
    const std::vector<StateCase> cases = {
        {"no file", nullptr, {}},
        {"all four", R"({"lastScan":1,"safeBytes":2,"allBytes":3,"lastReport":4})", {1, 2, 3, 4}},
        {"only lastScan", R"({"lastScan":99})", {99, 0, 0, 0}},
        {"keys in another case", R"({"LASTSCAN":5,"safebytes":6})", {5, 6, 0, 0}},
        {"truncated in the middle", R"({"lastScan":1,"safeBytes":2,"allB)", {}},
        {"one field of the wrong type", R"({"lastScan":"yesterday","safeBytes":7,"allBytes":8})", {0, 7, 8, 0}},
        {"not an object", "[1,2,3]", {}},
        {"binary junk", "\x01\x02\xff\xfe", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        platform::makeDirs(sb.dataDir(), 0700);
        if (c.content) test::writeText(sb.dataFile("state.json"), c.content);
        EXPECT_EQ(loadState(), c.want);
        if (c.content) {
            EXPECT_EQ(test::readText(sb.dataFile("state.json")), c.content);
        }
    }
}

TEST(SaveState, WritesCompactRecordOwnerOnly) {
    Sandbox sb;
    platform::makeDirs(sb.dataDir(), 0700);
    saveState({10, 20, 30, 40});
    EXPECT_EQ(test::readText(sb.dataFile("state.json")),
              R"({"lastScan":10,"safeBytes":20,"allBytes":30,"lastReport":40})");
    EXPECT_EQ(test::modeOf(sb.dataFile("state.json")), 0600u);
    EXPECT_EQ(loadState(), (State{10, 20, 30, 40}));
}

TEST(SaveState, TightensAFileThatOthersCouldRead) {
    Sandbox sb;
    platform::makeDirs(sb.dataDir(), 0700);
    test::writeText(sb.dataFile("state.json"), "{}");
    platform::setMode(sb.dataFile("state.json"), 0644);
    saveState({1, 2, 3, 4});
    EXPECT_EQ(test::modeOf(sb.dataFile("state.json")), 0600u);
}

TEST(SaveState, FailsQuietlyWithoutDataDirectory) {
    Sandbox sb;  // the data directory is never created here
    saveState({1, 2, 3, 4});
    EXPECT_FALSE(test::exists(sb.dataFile("state.json")));
    EXPECT_EQ(loadState(), State{});
}

TEST(SaveConfig, ReportsAFailedWrite) {
    Sandbox sb;
    EXPECT_TRUE(saveConfig({"https://s", "t"}).has_value());
    platform::makeDirs(sb.dataDir(), 0700);
    EXPECT_FALSE(saveConfig({"https://s", "t"}).has_value());
    EXPECT_EQ(test::readText(sb.dataFile("config.json")), R"({"server":"https://s","token":"t"})");
    EXPECT_EQ(test::modeOf(sb.dataFile("config.json")), 0600u);
}

}  // namespace
}  // namespace sorvel
