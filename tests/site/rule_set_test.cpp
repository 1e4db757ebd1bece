// The rule set check that every saved rule set passes, and the default rule
// set judged by the agent's own path guards on both systems.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cleanup/records.h"
#include "cleanup/rules.h"
#include "core/json_record.h"
#include "platform/platform.h"
#include "site/rule_set.h"
#include "site/store/store.h"
#include "tests/support/sandbox.h"

namespace sorvel::site {
namespace {

// Decoding reports an error or nothing. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns one.
Rules defaultRules() {
    Rules rules;
    EXPECT_FALSE(json::decode(defaultRuleSet(), rules));
    return rules;
}

TEST(SiteRuleSet, TheDefaultSetPassesTheCheck) {
    auto err = checkRuleSet(defaultRuleSet());
    EXPECT_FALSE(err) << err->text();
    // The categories that have a method of their own are all there.
    std::set<std::string> methods;
    for (const auto& r : defaultRules().system) methods.insert(r.method);
    // The empty method belongs to the rules that work through their paths. Comparing whole sets
    // fails in both directions: when a method has lost its last rule and when a new one appears in
    // the default set.
    EXPECT_EQ(methods, (std::set<std::string>{"", "powercfg", "recyclebin", "windows-old", "dism"}));
}

// Rules and list entries are counted from 1 in the messages. A rule is named by its number and its
// id, or by the number alone when the id cannot be used, as with the id 7, which gives "rule 1:"
// and no name.
TEST(SiteRuleSet, TheCheckNamesTheRuleAndTheField) {
    struct Case {
        const char* what;
        std::string json;
        const char* says;  // empty: accepted
    };
    // A valid rule to splice into the cases. Placed first, it makes the faulty rule number 2,
    // which shows that the message counts properly; placed twice, it gives the repeated id.
    const std::string ok = R"({"id":"a","tier":"safe","paths":["/tmp"]})";
    const Case cases[] = {
        {"not JSON", "{", "invalid JSON"},
        {"not an object", "[]", "A rule set is a JSON object"},
        {"no rules", R"({"system":[]})", "\"system\" needs at least one rule"},
        {"no system at all", R"({"neverTouch":["/x"]})", "\"system\" needs at least one rule"},
        {"system not a list", R"({"system":{}})", "\"system\" should be a list"},
        {"paths as a string", R"({"system":[{"id":"a","tier":"safe","paths":"/tmp"}]})",
         "rule 1 (\"a\"): invalid JSON: \"paths\" should be a list, not a string"},
        {"a number as a path", R"({"system":[)" + ok + R"(,{"id":"b","tier":"safe","paths":[5]}]})",
         "rule 2 (\"b\"): invalid JSON: \"paths\" should be a string, not a number"},
        {"age as a string", R"({"system":[{"id":"a","tier":"safe","paths":["/t"],"minAgeDays":"3"}]})",
         "rule 1 (\"a\"): invalid JSON: \"minAgeDays\" should be a number"},
        {"admin as a string", R"({"system":[{"id":"a","tier":"safe","paths":["/t"],"admin":"yes"}]})",
         "rule 1 (\"a\"): invalid JSON: \"admin\" should be true or false"},
        {"recurse as a number", R"({"system":[{"id":"a","tier":"safe","paths":["/t"],"recurse":0}]})",
         "rule 1 (\"a\"): invalid JSON: \"recurse\" should be true or false"},
        {"an id that is a number", R"({"system":[{"id":7,"tier":"safe","paths":["/t"]}]})",
         "rule 1: invalid JSON: \"id\" should be a string"},
        {"a rule that is a list", R"({"system":[[]]})", "rule 1: invalid JSON"},
        {"neverTouch as a string", R"({"neverTouch":"/x","system":[)" + ok + "]}",
         "\"neverTouch\" should be a list"},
        {"an empty neverTouch entry", R"({"neverTouch":["/x",""],"system":[)" + ok + "]}",
         "\"neverTouch\": entry 2 is empty"},
        {"a NUL in a neverTouch entry", R"({"neverTouch":["/x\u0000y"],"system":[)" + ok + "]}",
         "\"neverTouch\": entry 1 holds a NUL character"},
        {"an empty id", R"({"system":[)" + ok + R"(,{"id":"","tier":"safe","paths":["/t"]}]})",
         "rule 2: \"id\" is empty"},
        {"an id twice", R"({"system":[)" + ok + "," + ok + "]}",
         "rule 2 (\"a\"): the id is used by rule 1 (\"a\") already"},
        {"a tier in capitals", R"({"system":[{"id":"a","tier":"Safe","paths":["/t"]}]})",
         "rule 1 (\"a\"): \"tier\" must be \"safe\", \"backup\" or \"advanced\", not \"Safe\""},
        {"no tier", R"({"system":[{"id":"a","paths":["/t"]}]})", "rule 1 (\"a\"): \"tier\" must be"},
        {"an unknown method", R"({"system":[{"id":"a","tier":"safe","method":"Dism"}]})",
         "rule 1 (\"a\"): \"method\" must be empty, \"powercfg\", \"recyclebin\", \"windows-old\" or \"dism\""},
        {"files without paths", R"({"system":[{"id":"a","tier":"safe"}]})",
         "rule 1 (\"a\"): \"paths\" needs at least one folder"},
        {"windows-old without paths", R"({"system":[{"id":"w","tier":"advanced","method":"windows-old"}]})",
         "rule 1 (\"w\"): \"paths\" needs at least one folder"},
        {"an empty path", R"({"system":[{"id":"a","tier":"safe","paths":["/t",""]}]})",
         "rule 1 (\"a\"): \"paths\": entry 2 is empty"},
        {"a NUL in a path", R"({"system":[{"id":"a","tier":"safe","paths":["/t\u0000/x"]}]})",
         "rule 1 (\"a\"): \"paths\": entry 1 holds a NUL character"},
        {"a negative age", R"({"system":[{"id":"a","tier":"safe","paths":["/t"],"minAgeDays":-1}]})",
         "rule 1 (\"a\"): \"minAgeDays\" cannot be negative"},

        {"the smallest set", R"({"system":[)" + ok + "]}", ""},
        {"keys in other letter cases", R"({"System":[{"ID":"a","Tier":"backup","PATHS":["/t"]}]})", ""},
        {"methods that need no paths",
         R"({"system":[{"id":"r","tier":"safe","method":"recyclebin"},{"id":"d","tier":"advanced","method":"dism"},)"
         R"({"id":"p","tier":"advanced","method":"powercfg","admin":true}]})",
         ""},
        {"nulls read as absent", R"({"version":null,"neverTouch":null,"system":[{"id":"a","tier":"safe",)"
                                 R"("paths":["/t"],"recurse":null,"include":null,"minAgeDays":null}]})",
         ""},
        {"unknown keys are ignored", R"({"comment":"x","system":[{"id":"a","tier":"safe","paths":["/t"],"x":1}]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto err = checkRuleSet(c.json);
        if (std::string(c.says).empty()) {
            EXPECT_FALSE(err) << err->text();
        } else {
            ASSERT_TRUE(err);
            // Looks for a part of the message, so a case may give only its beginning, as "rule 1:
            // invalid JSON" does.
            EXPECT_NE(err->text().find(c.says), std::string::npos) << err->text();
        }
    }
}

// A new store holds no rule set, so the default comes back; once one is saved, the same text is
// returned unchanged, not a re-encoded form of it.
TEST(SiteRuleSet, TheSavedSetIsTheCurrentOneElseTheDefault) {
    test::Sandbox box;
    auto store = openStore(box.root());
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(*currentRuleSet(**store), defaultRuleSet());
    const std::string mine = R"({"system":[{"id":"a","tier":"safe","paths":["/t"]}]})";
    ASSERT_FALSE((*store)->setRules(mine));
    EXPECT_EQ(*currentRuleSet(**store), mine);
}

// The part of an expanded rule path before its first wildcard: every root
// that the path can yield lies in it.
std::string fixedPart(const std::string& path) {
    // For "C:\Users\*\Temp" the wildcard is at 9 and the last separator before it at 8, which
    // leaves "C:\Users". "/tmp/ab*" gives "/tmp", since a wildcard makes its whole path component
    // variable. With no separator before the wildcard nothing is fixed, and the result is empty.
    const auto wild = path.find_first_of("*?[");
    if (wild == std::string::npos) return path;
    const auto sep = path.find_last_of("\\/", wild);
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// What the agent's guards say of every default rule path, with the
// placeholders as Windows and as Linux give them.
TEST(SiteRuleSet, NoDefaultRuleWalksIntoAProtectedFolder) {
    // Both systems are played on whichever one runs the test, by setting the environment variables
    // that the placeholders are expanded from.
    struct System {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;  // set; the other placeholders are unset
        std::string home;
    };
    const System systems[] = {
        {"windows",
         {{"USERPROFILE", "C:\\Users\\Bob"},
          {"LOCALAPPDATA", "C:\\Users\\Bob\\AppData\\Local"},
          {"APPDATA", "C:\\Users\\Bob\\AppData\\Roaming"},
          {"TEMP", "C:\\Users\\Bob\\AppData\\Local\\Temp"},
          {"ProgramData", "C:\\ProgramData"}},
         "C:\\Users\\Bob"},
        {"linux", {{"HOME", "/home/bob"}, {"TMPDIR", "/tmp"}}, "/home/bob"},
    };
    const Rules rules = defaultRules();
    for (const auto& sys : systems) {
        SCOPED_TRACE(sys.name);
        test::Sandbox box;  // puts the environment back afterwards
        // Cleared first so that a value from the host cannot leak in: on the linux pass none of
        // the five may expand. The next loop then sets those that the system has.
        for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "ProgramData"})
            platform::unsetEnv(name);
        for (const auto& [k, v] : sys.env) platform::setEnv(k, v);
        // Made anew for each system, and only after its environment is in place, so that neither
        // the list nor the expanded paths below mix values of two systems.
        const NeverList never = neverList(rules);

        // Proves that the guards do protect something here. If the list came out empty, the checks
        // on the rules below would all pass without meaning anything. The forward slash after a
        // Windows home also shows that both separators are understood.
        for (const char* folder : {"Documents", "Desktop", "Pictures", "Music", "Videos", "Downloads"})
            EXPECT_TRUE(underNever(sys.home + "/" + folder + "/a.txt", never)) << folder;
        // The two guards look in opposite directions: underNever asks whether a path lies inside a
        // protected folder, unsafeBase whether a folder has a protected one inside it.
        EXPECT_TRUE(unsafeBase(sys.home, never)) << "the home folder holds protected ones";

        for (const auto& rule : rules.system) {
            for (const auto& p : rule.paths) {
                const std::string expanded = expandVars(p);
                SCOPED_TRACE(rule.id + ": " + expanded);
                // Judged without its wildcard part, since the wildcard may match anything below
                // that folder. The next check takes the whole pattern, because there the question
                // is where the path itself leads.
                EXPECT_FALSE(unsafeBase(fixedPart(expanded), never)) << "a root would hold a protected folder";
                EXPECT_FALSE(underNever(expanded, never)) << "a root would lie in a protected folder";
                EXPECT_NE(normPath(fixedPart(expanded)), normPath(sys.home));
            }
        }
    }
}

}  // namespace
}  // namespace sorvel::site

namespace sorvel::site {
namespace {

TEST(SiteRuleSet, EachSystemGetsThePathsWrittenForIt) {
    // Each backslash is doubled for JSON, so "\\\\server" decodes to the network path \\server.
    // The rules cover a drive path, a network path, a Unix path, a mixture with a placeholder, and
    // a rule with no paths at all.
    const std::string both =
        R"({"version":"v","neverTouch":["C:\\Users\\*\\Documents","/home/x/Documents"],"system":[)"
        R"({"id":"win","tier":"safe","paths":["C:\\Windows\\Temp"]},)"
        R"({"id":"share","tier":"safe","paths":["\\\\server\\share\\tmp"]},)"
        R"({"id":"nix","tier":"safe","paths":["/var/tmp"]},)"
        R"({"id":"mixed","tier":"safe","paths":["%TEMP%","/tmp","C:\\Temp"]},)"
        R"({"id":"bin","tier":"safe","method":"recyclebin"}]})";
    struct Case {
        const char* system;
        std::vector<std::string> ids;
        // Holds a single number. On linux "mixed" keeps %TEMP% and /tmp, on windows %TEMP% and
        // C:\Temp: the placeholder is kept for both. An empty or unknown system filters nothing,
        // so all three stay.
        std::vector<std::size_t> mixedPaths;  // how many "mixed" keeps
    } cases[] = {
        {"linux", {"nix", "mixed", "bin"}, {2}},
        {"windows", {"win", "share", "mixed", "bin"}, {2}},
        {"", {"win", "share", "nix", "mixed", "bin"}, {3}},
        {"plan9", {"win", "share", "nix", "mixed", "bin"}, {3}},
    };
    for (const auto& c : cases) {
        Rules rules;
        const std::string text = ruleSetFor(both, c.system);
        ASSERT_FALSE(json::decode(text, rules)) << c.system;
        std::vector<std::string> ids;
        for (const auto& r : rules.system) {
            ids.push_back(r.id);
            if (r.id == "mixed") EXPECT_EQ(r.paths.size(), c.mixedPaths[0]) << c.system;
        }
        // A rule whose paths were all filtered out is dropped whole, as "win" and "share" are on
        // linux. "bin" had no paths to begin with and stays everywhere. The order of the rules is
        // kept.
        EXPECT_EQ(ids, c.ids) << c.system;
        EXPECT_EQ(rules.neverTouch.size(), 2u) << "protection is never filtered: " << c.system;
        // The filtered text has to be a valid set in its own right. A files rule left behind with
        // an empty list would fail this check, because its paths need at least one folder.
        EXPECT_FALSE(checkRuleSet(text)) << c.system;
    }
    // Text that cannot be decoded is handed back as it came, without an error.
    EXPECT_EQ(ruleSetFor("not json", "linux"), "not json");
}

// The system is taken only from a complete agent name with the system in closed brackets. A
// missing bracket, another program or an empty header gives the empty system, for which ruleSetFor
// leaves every path in.
TEST(SiteRuleSet, TheAgentsSystemComesFromItsUserAgent) {
    struct Case {
        const char* userAgent;
        const char* system;
    } cases[] = {
        {"Sorvel-Client/1.3.0 (linux)", "linux"}, {"Sorvel-Client/1.3.0 (windows)", "windows"},
        {"curl/8.0", ""},                         {"Sorvel-Client/1.3.0 (linux", ""},
        {"Sorvel-Client/1.3.0", ""},              {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(agentSystem(c.userAgent), c.system) << c.userAgent;
}

}  // namespace
}  // namespace sorvel::site
