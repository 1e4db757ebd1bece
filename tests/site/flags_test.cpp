/*
 * Runs the parser of the site's command line, the splitter of listen addresses and the builder of
 * printed links over tables of inputs, with no server started. Each row pairs an input with the
 * outcome it must give, and problem texts are compared whole, so rewording a message means
 * changing its row too. The links are built from flags that the parser has just accepted, so those
 * rows exercise both steps in turn.
 */
#include "site/flags.h"

#include <gtest/gtest.h>

namespace sorvel::site {
namespace {

TEST(SiteFlagsTest, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        // The three members below carry the parser's defaults, so a row names only what it
        // changes. A changed default must be changed here as well.
        std::string problem;  // empty: accepted
        std::string dataDir = "./site-data";
        std::string listen = "127.0.0.1:8080";
        std::vector<std::string> command = {};
    } cases[] = {
        {{}, ""},
        {{"-data", "/srv/d"}, "", "/srv/d"},
        {{"--data=/srv/d", "-listen", "0.0.0.0:0"}, "", "/srv/d", "0.0.0.0:0"},
        {{"-data", "d", "pcs"}, "", "d", "127.0.0.1:8080", {"pcs"}},
        {{"clean", "3", "-data", "x"}, "", "./site-data", "127.0.0.1:8080", {"clean", "3", "-data", "x"}},
        {{"-backup", "/b", "clean", "3", "temp"}, "", "./site-data", "127.0.0.1:8080", {"clean", "3", "temp"}},
        {{"--", "-data"}, "", "./site-data", "127.0.0.1:8080", {"-data"}},
        {{"-data"}, "flag needs an argument: -data"},
        {{"-nope", "1"}, "flag provided but not defined: -nope"},
        {{"-data", ""}, "-data needs a folder"},
        {{"-listen", "8080"}, "-listen needs HOST:PORT, such as 127.0.0.1:8080"},
        {{"-listen", "127.0.0.1:99999"}, "-listen needs HOST:PORT, such as 127.0.0.1:8080"},
        {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
        {{"-release", "Sorvel.exe"}, "-release and -release-version go together"},
        {{"-backup", "/b", "pcs"}, "-backup goes with the command clean"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        ParsedFlags p = parseSiteFlags(c.args);
        EXPECT_EQ(p.problem, c.problem) << shown;
        // A refused line is judged by its message alone; what the flags hold then is left open.
        if (!c.problem.empty()) continue;
        EXPECT_EQ(p.flags.dataDir, c.dataDir) << shown;
        EXPECT_EQ(p.flags.listen, c.listen) << shown;
        // The first word that is no flag starts the command, and everything after it belongs to
        // the command. In "clean 3 -data x" the last two words stay in the command and dataDir
        // keeps "./site-data". A "--" ends the flags and is itself dropped.
        EXPECT_EQ(p.flags.command, c.command) << shown;
    }
    EXPECT_TRUE(parseSiteFlags({"-h"}).help);
}

TEST(SiteFlagsTest, TheDatabaseAndTheSharedPort) {
    struct Case {
        std::vector<std::string> args;
        std::string problem;
        std::string db;
        bool sharePort = false;
    } cases[] = {
        {{}, "", "", false},
        {{"-db", "postgresql://sorvel@db/sorvel", "pcs"}, "", "postgresql://sorvel@db/sorvel", false},
        {{"-share-port"}, "", "", true},
        {{"--share-port=true", "-db=postgresql://h/d"}, "", "postgresql://h/d", true},
        {{"-share-port=false"}, "", "", false},
        {{"-share-port=maybe"}, "-share-port is on or off: -share-port, -share-port=true or -share-port=false", "",
         false},
        {{"-db"}, "flag needs an argument: -db", "", false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        ParsedFlags p = parseSiteFlags(c.args);
        EXPECT_EQ(p.problem, c.problem) << shown;
        // "-share-port=maybe" and a "-db" with no value end here.
        if (!c.problem.empty()) continue;
        EXPECT_EQ(p.flags.db, c.db) << shown;
        EXPECT_EQ(p.flags.sharePort, c.sharePort) << shown;
    }
    // A switch takes no word after it: the next word is the command.
    EXPECT_EQ(parseSiteFlags({"-share-port", "pcs"}).flags.command, std::vector<std::string>{"pcs"});
}

TEST(SiteFlagsTest, ListenAddresses) {
    struct Case {
        const char* listen;
        // A refused row's host and port are fillers that are never compared.
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:443", true, "::1", 443},              {"localhost:1", true, "localhost", 1},
        {":80", false, "", 0},                        {"host:", false, "", 0},
        {"host:-1", false, "", 0},                    {"host:65536", false, "", 0},
        {"host:8o", false, "", 0},                    {"[::1:80", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = -1;
        EXPECT_EQ(splitListen(c.listen, host, port), c.ok) << c.listen;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.listen;
            EXPECT_EQ(port, c.port) << c.listen;
        }
    }
}

TEST(SiteFlagsTest, TheAddressOfPrintedLinks) {
    struct Case {
        std::vector<std::string> args;
        // What linkBase reports, not the parser: listening on port 0 is a valid command line, yet
        // no link can be made from it without -url.
        std::string address, problem;
    };
    const Case cases[] = {
        {{}, "http://127.0.0.1:8080/", ""},
        {{"-listen", "0.0.0.0:8443", "-tls-cert", "c", "-tls-key", "k"}, "https://127.0.0.1:8443/", ""},
        {{"-listen", "[::]:80"}, "http://[::1]:80/", ""},
        {{"-listen", "[2001:db8::5]:81"}, "http://[2001:db8::5]:81/", ""},
        {{"-listen", "127.0.0.1:0", "-url", "https://sorvel.example"}, "https://sorvel.example/", ""},
        {{"-url", "http://127.0.0.1:9/site/"}, "http://127.0.0.1:9/site/", ""},
        {{"-listen", "127.0.0.1:0"}, "", "-listen 127.0.0.1:0 names no port; give the site's address with -url"},
    };
    for (const auto& c : cases) {
        const ParsedFlags parsed = parseSiteFlags(c.args);
        // Stops the whole test, since a link built from refused flags would say nothing about
        // linkBase.
        ASSERT_EQ(parsed.problem, "") << c.address;
        const LinkBase base = linkBase(parsed.flags);
        EXPECT_EQ(base.address, c.address) << c.problem;
        EXPECT_EQ(base.problem, c.problem) << c.address;
    }
    // An address without its scheme is already refused by the parser, before any link is built.
    EXPECT_EQ(parseSiteFlags({"-url", "sorvel.example"}).problem,
              "-url needs the site's address as a browser opens it, such as https://sorvel.example/");
}

}  // namespace
}  // namespace sorvel::site
