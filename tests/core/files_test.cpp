#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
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
    bool damaged = false;  // logged and kept as config.json.damaged
};

TEST(LoadConfig, Table) {
    const std::vector<ConfigCase> cases = {
        {"no file", nullptr, false, "https://flag", ""},
        {"server and token", R"({"server":"https://saved","token":"svl_abc"})", true, "https://saved", "svl_abc"},
        {"server but empty token", R"({"server":"https://saved","token":""})", false, "https://flag", ""},
        {"token and empty server", R"({"server":"","token":"t1"})", true, "https://flag", "t1"},
        {"token and no server", R"({"token":"t2"})", true, "https://flag", "t2"},
        {"keys in another case", R"({"Server":"https://s/","Token":"t3"})", true, "https://s/", "t3"},
        {"not JSON", "this is not json", false, "https://flag", "", true},
        {"truncated", R"({"server":"https://saved","tok)", false, "https://flag", "", true},
        {"token of the wrong type", R"({"server":"https://saved","token":42})", false, "https://flag", "", true},
        {"an array", R"(["token"])", false, "https://flag", "", true},
        {"empty file", "", false, "https://flag", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        platform::makeDirs(sb.dataDir(), 0700);
        if (c.content) test::writeText(sb.dataFile("config.json"), c.content);
        setServerURL("https://flag");
        setAccessToken("");
        const test::LogMark mark;
        EXPECT_EQ(loadConfig(), c.connected);
        EXPECT_EQ(serverURL(), c.server);
        EXPECT_EQ(accessToken(), c.token);
        const auto warned = mark.linesWith(" WARN  ");
        if (c.damaged) {
            // Set aside whole, before a connect could write over it.
            EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
            EXPECT_EQ(test::readText(sb.dataFile("config.json.damaged")), c.content);
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_NE(warned[0].find(redact(sb.dataFile("config.json")) + " is damaged and was not read: "),
                      std::string::npos) << warned[0];
            EXPECT_TRUE(warned[0].ends_with("; kept as " + redact(sb.dataFile("config.json.damaged")))) << warned[0];
        } else {
            EXPECT_TRUE(warned.empty()) << warned[0];
            // A read never rewrites what it found.
            if (c.content) EXPECT_EQ(test::readText(sb.dataFile("config.json")), c.content);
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

// What the window shows of the server: never a login that an address
// may carry, nor a path or query.
TEST(ServerHost, Table) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://sorvel.example", "sorvel.example"},
        {"https://sorvel.example/", "sorvel.example"},
        {"http://127.0.0.1:8443/base/path?x=1", "127.0.0.1:8443"},
        {"https://user:secret@sorvel.example:444/", "sorvel.example:444"},
        {"https://[::1]:8080#top", "[::1]:8080"},
        {"sorvel.example", "sorvel.example"},
    };
    for (const auto& c : cases) {
        setServerURL(c.url);
        EXPECT_EQ(serverHost(), c.host) << c.url;
    }
    setServerURL(std::string(kDefaultServer));
}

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

TEST(LoadConfig, AFileLargerThanTheProgramWritesIsNotRead) {
    Sandbox sb;
    platform::makeDirs(sb.dataDir(), 0700);
    // A valid record that only padding makes too large: it must not be taken.
    const std::string big = R"({"token":"svl_big","pad":")" + std::string(kMaxLocalFileBytes, 'x') + "\"}";
    test::writeText(sb.dataFile("config.json"), big);
    setAccessToken("");
    const test::LogMark mark;
    EXPECT_FALSE(loadConfig());
    EXPECT_EQ(accessToken(), "");
    EXPECT_EQ(platform::fileSize(sb.dataFile("config.json.damaged")).value(), static_cast<std::int64_t>(big.size()));
    ASSERT_EQ(mark.linesWith(" WARN  ").size(), 1u);
    EXPECT_NE(mark.linesWith(" WARN  ")[0].find("more than this program ever writes"), std::string::npos);

    test::writeText(sb.dataFile("state.json"), R"({"lastScan":5,"pad":")" + std::string(kMaxLocalFileBytes, 'x') + "\"}");
    EXPECT_EQ(loadState(), State{});
    EXPECT_EQ(mark.linesWith(" WARN  ").size(), 2u);
}

TEST(DataDirProblem, SaysWhatStandsInThePlaceOfTheFolder) {
    struct Row {
        const char* name;
        std::function<void(const Sandbox&)> arrange;
        const char* why;  // empty: usable
    };
    const std::vector<Row> rows = {
        {"a folder", [](const Sandbox& sb) { platform::makeDirs(sb.dataDir(), 0700); }, ""},
        {"a regular file", [](const Sandbox& sb) { test::writeText(sb.dataDir(), "x"); }, "it is a file, not a folder"},
        {"a dangling link",
         [](const Sandbox& sb) { std::filesystem::create_symlink(sb.root() + "/gone", sb.dataDir()); },
         "it is a link to something that does not exist"},
        {"a link to a file",
         [](const Sandbox& sb) {
             test::writeText(sb.root() + "/file", "x");
             std::filesystem::create_symlink(sb.root() + "/file", sb.dataDir());
         },
         "it is a link to a file, not a folder"},
        {"a link to a folder",
         [](const Sandbox& sb) {
             platform::makeDirs(sb.root() + "/elsewhere", 0700);
             std::filesystem::create_symlink(sb.root() + "/elsewhere", sb.dataDir());
         },
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox sb;
        platform::makeDirs(sb.localAppData(), 0700);
        row.arrange(sb);
        const MaybeError problem = dataDirProblem();
        if (std::string(row.why).empty()) {
            EXPECT_FALSE(problem) << problem->text();
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->text(), "Sorvel cannot use its data folder " + sb.dataDir() + ": " + row.why);
        }
    }
}

TEST(TaskMinute, KeptInTheDataDirectoryOwnerOnly) {
    Sandbox sb;
    platform::makeDirs(sb.dataDir(), 0700);
    EXPECT_EQ(loadTaskMinute(), -1);
    saveTaskMinute(17);
    EXPECT_EQ(loadTaskMinute(), 17);
    EXPECT_EQ(test::modeOf(sb.dataFile("task.json")), 0600u);
    test::writeText(sb.dataFile("task.json"), "damaged");
    EXPECT_EQ(loadTaskMinute(), -1);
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
