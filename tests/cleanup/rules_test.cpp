/*
 * Checks how the text in cleanup rules becomes paths: variables are expanded, paths are folded
 * into comparison keys, protected entries are compared by those keys, and patterns are resolved
 * against folders on disk. The last tests decode rule sets from JSON, both accepted and refused.
 * Tests that depend on folders or variables create a Sandbox first, because their expected values
 * are built from its home and temporary folders. Each table loop puts its row into the failure
 * message, so a broken row can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/json_record.h"
#include "cleanup/rules.h"
#include "platform/platform.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::Sandbox;

// The result is a key for comparing, not a path to open: case is folded and separators are
// unified. ".." at a root has nowhere to go and is dropped, so "/../x" gives "\x", while the
// relative "a/../.." keeps one "..". Doubled separators collapse except the leading pair of a
// server share.
TEST(NormPath, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:/Users/Bob/", "c:\\users\\bob"},
        {"C:\\Users\\\\Bob", "c:\\users\\bob"},
        {"C:\\Users\\Bob\\.", "c:\\users\\bob"},
        {"C:\\Users\\Bob\\Extra\\..", "c:\\users\\bob"},
        {"C:\\", "c:"},
        {"", "."},
        {"/home//Bob/./Cache/", "\\home\\bob\\cache"},
        {"/", ""},  // no trailing separator survives, so it protects every rooted key
        {"/../x", "\\x"},
        {"a/../..", ".."},
        {"./x/./y", "x\\y"},
        {"\\\\Server\\Share\\Dir\\", "\\\\server\\share\\dir"},
        {"/Ärger/STRAßE/ΣΑΣ/İ", "\\ärger\\straße\\σασ\\i"},
        {"/A\xff" "B/\xc3", "\\a\xff" "b\\\xc3"},  // bytes that are not UTF-8 stay as they are
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normPath(in), want) << "normPath(\"" << in << "\")";
}

// Sets and unsets variables for one row, and puts them back afterwards.
class EnvRow {
public:
    // Each old value is read before the variable is changed. An empty old value is recorded as
    // absent, so the destructor unsets that variable.
    explicit EnvRow(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [k, v] : vars) {
            const std::string old = platform::getEnv(k);
            saved_[k] = old.empty() ? std::nullopt : std::optional(old);
            if (v) platform::setEnv(k, *v);
            else platform::unsetEnv(k);
        }
    }
    ~EnvRow() {
        for (const auto& [k, v] : saved_) {
            if (v) platform::setEnv(k, *v);
            else platform::unsetEnv(k);
        }
    }

private:
    // Keyed by variable name, with nullopt meaning "unset it again". Only names given for the row
    // are stored, so other variables are left alone.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ExpandVars, Table) {
    Sandbox sb;
    const std::string home = sb.home(), tmp = sb.tmp();
    using Env = std::map<std::string, std::optional<std::string>>;
    // The base for the rows: all five variables unset, so no result depends on what the machine
    // has set.
    const Env none = {{"USERPROFILE", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"APPDATA", std::nullopt},
                      {"TEMP", std::nullopt},        {"ProgramData", std::nullopt}};
    // Lays a row's changes over that base: with({{"TEMP", "/t"}}) sets TEMP and keeps the other
    // four unset. An empty string is still a set value here, unlike nullopt.
    auto with = [&](Env changes) {
        Env e = none;
        for (auto& [k, v] : changes) e[k] = v;
        return e;
    };
    struct Case {
        const char* name;
        Env env;
        std::string in, want;
    };
    // Expansion is one pass from left to right. In "%%TEMP%%" the inner pair of signs belongs to
    // the name and the outer signs stay, giving "%/t%". USERPROFILE holding "%TEMP%" therefore
    // comes out as that text even though TEMP is set. Separators around a placeholder are kept as
    // written.
    const std::vector<Case> cases = {
        {"USERPROFILE from its variable", with({{"USERPROFILE", "/u"}}), "%USERPROFILE%\\x", "/u\\x"},
        {"USERPROFILE falls back to the home folder", none, "%USERPROFILE%/x", home + "/x"},
        {"LOCALAPPDATA from its variable", with({{"LOCALAPPDATA", "/l"}}), "%LOCALAPPDATA%/T", "/l/T"},
        {"LOCALAPPDATA unset", none, "%LOCALAPPDATA%/Temp", home + "/AppData/Local/Temp"},
        {"LOCALAPPDATA empty counts as unset", with({{"LOCALAPPDATA", ""}}), "%LOCALAPPDATA%", home + "/AppData/Local"},
        {"APPDATA unset", none, "%APPDATA%", home + "/AppData/Roaming"},
        {"TEMP unset", none, "%TEMP%/a", tmp + "/a"},
        {"TEMP from its variable", with({{"TEMP", "/t"}}), "%TEMP%/a", "/t/a"},
        {"ProgramData unset", none, "%ProgramData%\\Foo", "C:\\ProgramData\\Foo"},
        {"ProgramData from its variable", with({{"ProgramData", "/pd"}}), "%ProgramData%", "/pd"},
        {"a name in another case stays", none, "%temp%/%PROGRAMDATA%", "%temp%/%PROGRAMDATA%"},
        {"other names stay", none, "%WINDIR%\\System32", "%WINDIR%\\System32"},
        {"lone and doubled percent signs", with({{"TEMP", "/t"}}), "100% %%TEMP%% %", "100% %/t% %"},
        {"adjacent placeholders", with({{"TEMP", "/t"}}), "%TEMP%%TEMP%", "/t/t"},
        {"a value is not scanned again", with({{"USERPROFILE", "%TEMP%"}, {"TEMP", "/t"}}), "%USERPROFILE%", "%TEMP%"},
        {"no placeholder", none, "/plain/path", "/plain/path"},
        {"empty text", none, "", ""},
    };
    for (const auto& c : cases) {
        // Built inside the loop body, so one row's variables are put back before the next row sets
        // its own.
        EnvRow env(c.env);
        EXPECT_EQ(expandVars(c.in), c.want) << c.name;
    }
}

// The two guards look in opposite directions. underNever asks whether the path is an entry or lies
// below one; unsafeBase asks whether it is an entry or lies above one. With Documents protected,
// its parent folder is unsafe but not under, and the sibling AppData is neither. An exact match is
// both.
TEST(NeverGuards, Table) {
    struct Case {
        std::vector<std::string> never;
        std::string path;
        bool under, unsafe;
    };
    // Matching goes by whole path parts: "C:\WindowsApps" begins with the text "C:\Windows" but is
    // not below it. ".." is resolved before comparing, so "/a/b/../c" falls outside "/a/b" and
    // "/a/c/../b/x" falls inside.
    const std::vector<Case> cases = {
        {{"C:\\Windows"}, "C:\\Windows", true, true},
        {{"C:\\Windows"}, "C:\\Windows\\System32\\kernel32.dll", true, false},
        {{"C:\\Windows"}, "C:\\WindowsApps\\app.exe", false, false},
        {{"C:\\Windows"}, "c:/windows/", true, true},
        {{"C:\\"}, "C:\\Temp", true, false},
        {{"C:\\"}, "C:\\", true, true},
        {{"C:\\Users\\Bob\\Documents"}, "C:\\Users\\Bob", false, true},
        {{"C:\\Users\\Bob\\Documents"}, "C:\\", false, true},
        {{"C:\\Users\\Bob\\Documents"}, "C:\\Users\\Bob\\AppData", false, false},
        {{"c:\\temp"}, "C:\\Temp\\a.log", true, false},
        {{"c:\\temp"}, "C:\\Temporary\\a.log", false, false},
        {{"/home/bob/Keep/"}, "/home/Bob/keep/x.log", true, false},
        {{"/"}, "/tmp", true, false},
        {{"/"}, "/", true, true},
        {{""}, ".", true, true},  // an entry that expands to nothing protects only "."
        {{""}, "/tmp", false, false},
        {{""}, "x", false, false},
        {{"/a/b"}, "/a/b/../c", false, false},
        {{"/a/b"}, "/a/c/../b/x", true, false},
        {{"/x", "/home/bob/docs"}, "/home", false, true},
        {{}, "/anything", false, false},
    };
    for (const auto& c : cases) {
        Rules rules;
        rules.neverTouch = c.never;
        const NeverList never = neverList(rules);
        // The empty list is tested first because indexing an empty vector is undefined.
        const std::string row = "never [" + (c.never.empty() ? "" : c.never[0]) + "...] path " + c.path;
        EXPECT_EQ(underNever(c.path, never), c.under) << "underNever, " << row;
        EXPECT_EQ(unsafeBase(c.path, never), c.unsafe) << "unsafeBase, " << row;
    }
}

// Expansion has to come before case folding, since "%temp%" is not recognised as a placeholder.
// The unknown "%WINDIR%" is merely folded, and "\b" stays last because the list is not sorted.
TEST(NeverList, ExpandsPlaceholdersAndKeepsTheOrder) {
    Sandbox sb;
    Rules rules;
    rules.neverTouch = {"%TEMP%/Keep/", "%WINDIR%", "/B"};
    EXPECT_EQ(neverList(rules), (NeverList{normPath(sb.tmp() + "/keep"), "%windir%", "\\b"}));
}

// One tree serves every row: folders C, a, b, e[1], x\y and a link to a
// folder, plus files that wildcards must drop.
TEST(ExpandRule, Table) {
    Sandbox sb;
    const std::string base = sb.tmp() + "/r";
    for (const char* d : {"C/cache", "a/cache", "a/other", "b/cache", "e[1]", "x\\y", "outside"})
        test::fs::create_directories(base + "/" + d);
    test::makeFile(base + "/d.txt");
    test::makeFile(base + "/b/cache.txt");
    // One link leads to a folder and one to a file: wildcards keep the first and drop the second,
    // while plain paths accept both.
    test::fs::create_directory_symlink(base + "/outside", base + "/link");
    test::fs::create_symlink(base + "/d.txt", base + "/filelink");

    struct Case {
        std::string pattern;
        std::vector<std::string> want;
    };
    // Wanted names are relative to the base folder and in the order returned. "[[]" is a set
    // holding just "[", so "e[[]1]" reaches the folder whose real name is "e[1]".
    const std::vector<Case> cases = {
        {"a", {"a"}},                // a plain folder, as written
        {"d.txt", {"d.txt"}},        // a plain path may name one file
        {"missing", {}},             //
        {"link", {"link"}},          // plain paths follow links
        {"filelink", {"filelink"}},  //
        {"*", {"C", "a", "b", "e[1]", "link", "outside", "x\\y"}},  // byte order; files dropped
        {"?", {"C", "a", "b"}},
        {"[ab]", {"a", "b"}},
        {"[^a]", {"C", "b"}},
        {"[a-c]", {"a", "b"}},  // exact case: C is outside a-c
        {"A*", {}},
        {"*/cache", {"C/cache", "a/cache", "b/cache"}},
        {"*/cache*", {"C/cache", "a/cache", "b/cache"}},  // b/cache.txt is a file
        {"a/*", {"a/cache", "a/other"}},
        {"*.txt", {}},           // matches only files
        {"[ab", {}},             // unclosed
        {"a/[", {}},             //
        {"[]", {}},              // empty set
        {"x\\*", {"x\\y"}},      // "\" is an ordinary character here
        {"e[[]1]", {"e[1]"}},    //
        {"*/nothing*", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want;
        for (const auto& w : c.want) want.push_back(base + "/" + w);
        EXPECT_EQ(expandRule(base + "/" + c.pattern), want) << "pattern " << c.pattern;
    }
    // Placeholders are expanded first.
    EXPECT_EQ(expandRule("%TEMP%/r/[ab]"), (std::vector<std::string>{base + "/a", base + "/b"}));
    // Empty text gives no path at all, although normPath turns it into ".".
    EXPECT_EQ(expandRule(""), std::vector<std::string>{});
}

// Keys match in any case, unknown keys are ignored, and null leaves a field at its default.
TEST(RulesRecord, DecodesWithTheDefaults) {
    Rules rules;
    // decode returns a value on failure, so an empty result means success.
    ASSERT_FALSE(json::decode(R"({"VERSION":"v9","neverTouch":null,"extra":1,"system":[
        {"id":"a"},
        {"ID":"b","Name":"B","tier":"safe","paths":["/p"],"MinAgeDays":7,"admin":true,"why":"w",
         "method":"dism","include":["*.log"],"recurse":false},
        {"id":"c","minAgeDays":0.5,"recurse":null,"paths":null,"include":null,"admin":null},
        {"id":"d","recurse":true}]})",
                              rules));
    EXPECT_EQ(rules.version, "v9");
    EXPECT_TRUE(rules.neverTouch.empty());
    ASSERT_EQ(rules.system.size(), 4u);
    const Rule& a = rules.system[0];
    EXPECT_TRUE(a.name.empty() && a.tier.empty() && a.paths.empty() && a.include.empty() && a.method.empty());
    EXPECT_EQ(a.minAgeDays, 0.0);
    EXPECT_FALSE(a.admin);
    // recurse has three states, so an absent or null field must stay distinguishable from an
    // explicit false.
    EXPECT_FALSE(a.recurse.has_value());
    const Rule& b = rules.system[1];
    EXPECT_EQ(b.id, "b");
    EXPECT_EQ(b.minAgeDays, 7.0);
    EXPECT_TRUE(b.admin);
    EXPECT_EQ(b.include, std::vector<std::string>{"*.log"});
    EXPECT_EQ(b.recurse, std::optional<bool>(false));
    EXPECT_EQ(rules.system[2].minAgeDays, 0.5);
    EXPECT_FALSE(rules.system[2].recurse.has_value());
    EXPECT_EQ(rules.system[3].recurse, std::optional<bool>(true));
}

// A value of the wrong type fails the whole rule set, so no rule is ever
// used with a field silently emptied (an emptied "include" would widen it).
TEST(RulesRecord, WrongTypesAreRefused) {
    // Nothing is converted: "7" is not a number, and 0 and 1 are not booleans. One bad element
    // refuses a whole list, as in [1,"*.log"].
    const std::vector<std::string> cases = {
        R"({"system":[{"id":"x","paths":"/tmp"}]})",
        R"({"system":[{"id":"x","include":[1,"*.log"]}]})",
        R"({"system":[{"id":"x","include":"*.log"}]})",
        R"({"system":[{"id":"x","minAgeDays":"7"}]})",
        R"({"system":[{"id":"x","recurse":"no"}]})",
        R"({"system":[{"id":"x","recurse":0}]})",
        R"({"system":[{"id":"x","admin":1}]})",
        R"({"system":[{"id":7}]})",
        R"({"system":{"id":"x"}})",
        R"({"system":["x"]})",
        R"({"neverTouch":"/"})",
        R"({"neverTouch":[null, 3]})",
        R"([])",
    };
    for (const auto& text : cases) {
        // A fresh object for each text keeps partly decoded fields from reaching the next row.
        Rules rules;
        EXPECT_TRUE(json::decode(text, rules).has_value()) << text;
    }
}

}  // namespace
}  // namespace sorvel
