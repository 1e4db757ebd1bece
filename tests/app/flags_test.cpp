/*
 * Checks parseCommandLine on argument lists alone, with no process or file involved. A table gives
 * for each list the expected outcome, and for accepted lists also the flags and the arguments left
 * over. Two more tests pin the wording of the problem given for malformed input and the contents
 * of the usage text, whose default server must be the build's own.
 */
#include <gtest/gtest.h>

#include "app/flags.h"
#include "core/version.h"

namespace sorvel {
namespace {

using Outcome = CommandLine::Outcome;

// One row of the table. The fields after the outcome count only when it is Ok; in Help and
// Malformed rows they are fillers that no check reads.
struct FlagCase {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string server;  // empty: the build's default
    bool force;
    bool dryRun;
    std::vector<std::string> positional;
};

TEST(ParseCommandLine, Table) {
    // Flags are read up to the first argument that is not one, so "run", "-force" leaves force off
    // and both words positional. A "--" ends the flags too but is itself dropped, while a lone "-"
    // is kept as an argument. When a flag is repeated the last one wins: "-force=1", "-force=0"
    // ends as false.
    const std::vector<FlagCase> cases = {
        {"nothing", {}, Outcome::Ok, "", false, false, {}},
        {"command only", {"run"}, Outcome::Ok, "", false, false, {"run"}},
        {"one dash bool", {"-force", "run"}, Outcome::Ok, "", true, false, {"run"}},
        {"two dash bool", {"--dry-run", "run"}, Outcome::Ok, "", false, true, {"run"}},
        {"bool =true", {"-force=true", "run"}, Outcome::Ok, "", true, false, {"run"}},
        {"bool =false", {"-force=false", "run"}, Outcome::Ok, "", false, false, {"run"}},
        {"bool =1 then =0", {"-force=1", "-force=0"}, Outcome::Ok, "", false, false, {}},
        {"bool does not take the next argument", {"-force", "false"}, Outcome::Ok, "", true, false, {"false"}},
        {"server =", {"-server=http://a:1"}, Outcome::Ok, "http://a:1", false, false, {}},
        {"server next argument", {"-server", "http://a:1", "run"}, Outcome::Ok, "http://a:1", false, false, {"run"}},
        {"server two dashes", {"--server", "http://b"}, Outcome::Ok, "http://b", false, false, {}},
        {"server empty value", {"-server="}, Outcome::Ok, "", false, false, {}},
        {"stops at the command", {"run", "-force"}, Outcome::Ok, "", false, false, {"run", "-force"}},
        {"stops after --", {"-force", "--", "-dry-run"}, Outcome::Ok, "", true, false, {"-dry-run"}},
        {"lone dash is an argument", {"-", "-force"}, Outcome::Ok, "", false, false, {"-", "-force"}},
        {"all three", {"-server", "x", "-dry-run", "--force", "connect", "AB"}, Outcome::Ok, "x", true, true,
         {"connect", "AB"}},
        {"-h", {"-h"}, Outcome::Help, "", false, false, {}},
        {"--help", {"--help"}, Outcome::Help, "", false, false, {}},
        {"unknown flag", {"-verbose", "run"}, Outcome::Malformed, "", false, false, {}},
        {"three dashes", {"---force"}, Outcome::Malformed, "", false, false, {}},
        {"bad boolean", {"-force=yes"}, Outcome::Malformed, "", false, false, {}},
        {"server without value", {"-server"}, Outcome::Malformed, "", false, false, {}},
        {"equals without name", {"-=x"}, Outcome::Malformed, "", false, false, {}},
        {"case matters", {"-Force"}, Outcome::Malformed, "", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.outcome, c.outcome);
        // What the flags hold after help or an error is deliberately left open.
        if (c.outcome != Outcome::Ok) continue;
        // An empty server in a row stands for the default, except in the row that passes
        // "-server=", where the empty value itself must come through. The name is compared with a
        // std::string because two char pointers would be compared by address.
        EXPECT_EQ(cl.flags.server, c.server.empty() && c.name != std::string("server empty value")
                                       ? std::string(kDefaultServer)
                                       : c.server);
        EXPECT_EQ(cl.flags.force, c.force);
        EXPECT_EQ(cl.flags.dryRun, c.dryRun);
        EXPECT_EQ(cl.positional, c.positional);
    }
}

TEST(ParseCommandLine, MalformedSaysWhy) {
    // The flag is quoted with its dash, so the user can recognise what was typed.
    EXPECT_EQ(parseCommandLine({"-verbose"}).problem, "flag provided but not defined: -verbose");
    EXPECT_EQ(parseCommandLine({"-server"}).problem, "flag needs an argument: -server");
}

TEST(UsageText, ListsEveryFlagWithHelpAndDefault) {
    const std::string u = usageText();
    for (const char* want : {"-dry-run", "measure only, never delete or send", "-force",
                             "scan now even if a recent scan exists", "-server string", "Sorvel server"}) {
        EXPECT_NE(u.find(want), std::string::npos) << want;
    }
    // Built from the constant, so the test holds for a build with another default server.
    EXPECT_NE(u.find("(default \"" + std::string(kDefaultServer) + "\")"), std::string::npos);
}

}  // namespace
}  // namespace sorvel
