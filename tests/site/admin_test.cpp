// The console commands, run as the real program on a data folder, also
// while the site serves the same folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <regex>

#include "core/clock.h"
#include "core/json_record.h"
#include "site/actions.h"
#include "site/secrets.h"
#include "site/store/store.h"
#include "tests/site/site_process.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {
namespace {

namespace fs = std::filesystem;

// Each run starts the program anew on the same data folder, so whatever one command leaves for the
// next must have been saved there.
class SiteCommands : public ::testing::Test {
protected:
    // Only names the folder. The first command creates it, which the test of its mode depends on.
    void SetUp() override { data = sb.root() + "/site-data"; }

    CommandRun run(const std::vector<std::string>& args, const std::string& input = "") {
        return siteCommand(data, args, input);
    }

    // The output must be the code and a line end, nothing else. The pattern leaves out I, O, 0 and
    // 1; the 9 characters kept are two groups of four and the hyphen.
    std::string newCode() {
        auto r = run({"code"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\n"))) << r.out;
        return r.out.substr(0, 9);
    }

    // Pairs over the API as an agent would; the PC's id from pcs.
    std::int64_t pair(httplib::Client& api, const std::string& name) {
        auto res = api.Post("/api/agent/pair",
                            json::dump(json::Value{{"code", newCode()}, {"name", name},
                                                   {"client", json::Value{{"version", "1.3.0"}}}}),
                            "application/json");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        // The id is looked up by name in the list, so names must be unique within a test.
        auto pcs = json::parse(run({"pcs"}).out);
        EXPECT_TRUE(pcs && !pcs->empty());
        for (const auto& pc : *pcs)
            if (pc["name"] == name) return pc["id"].get<std::int64_t>();
        // Stands for not found; the caller checks for an id above 0.
        return 0;
    }

    Sandbox sb;
    std::string data;
};

TEST_F(SiteCommands, WrongArgumentsPrintTheUsageAndExit2) {
    // Covers unknown commands, missing or surplus arguments, ids that are zero or not numbers, and
    // options given to a command that does not take them: -backup goes with clean but not with
    // pcs. A password as an argument is refused too, since it is read from the input.
    const std::vector<std::vector<std::string>> wrong = {
        {"launch"}, {"code", "extra"}, {"pcs", "x"}, {"clean"}, {"clean", "1"}, {"clean", "one", "temp"},
        {"unlink"}, {"unlink", "0"}, {"rules", "a", "b"}, {"password", "secret"}, {"-nope"},
        {"-backup", "/b", "pcs"}, {"unlock", "all"}, {"signin-link", "x"}, {"setup-link", "x"},
        {"-listen", "127.0.0.1:0", "signin-link"}, {"-url", "example.com", "setup-link"},
        {"demo-history"}, {"demo-history", "one"}, {"demo-history", "1", "0"}, {"demo-history", "1", "2", "3"},
    };
    for (const auto& args : wrong) {
        auto r = run(args);
        // 2 is for a command line that cannot be understood; a well-formed command that is refused
        // exits with 1.
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("Usage: sorvel-site"), std::string::npos) << args[0];
        // The usage goes to the error stream, so a script that reads the output gets nothing by
        // mistake.
        EXPECT_EQ(r.out, "") << args[0];
    }
}

TEST_F(SiteCommands, TheDataFolderIsPrivate) {
    ASSERT_EQ(run({"pcs"}).out, "[]\n");
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(modeOf(data), 0700u);
}

TEST_F(SiteCommands, PcsListsAFleetLargerThanOnePageInOrder) {
    ASSERT_EQ(run({"pcs"}).out, "[]\n");  // the data folder made as the program makes it
    {
        // Fills the store directly, as 1100 pairings through the program would be slow. The inner
        // block closes it before pcs opens the same folder.
        auto store = site::openStore(data);
        ASSERT_TRUE(store);
        for (int i = 0; i < 1100; ++i) {
            auto code = site::issueCode(**store, unixNow());
            ASSERT_TRUE(code);
            // The store gets digests of the code and the token, not their text. The tokens differ
            // by number so that each PC has its own.
            auto claim = (*store)->claimCode(site::digestOf(*code), unixNow(), "PC " + std::to_string(i), "1.3.0",
                                             site::digestOf("token " + std::to_string(i)));
            ASSERT_TRUE(claim && claim->outcome == site::ClaimOutcome::Linked);
        }
    }
    auto r = run({"pcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto pcs = json::parse(r.out);
    ASSERT_TRUE(pcs) << r.out.substr(0, 200);
    // Must hold before the loop below, which would otherwise pass on a shorter list. Index 0 is PC
    // 1099 and index 1099 is PC 0.
    ASSERT_EQ(pcs->size(), 1100u);
    // None checked yet: the newest link first, each PC once.
    for (std::size_t i = 0; i < pcs->size(); ++i) EXPECT_EQ((*pcs)[i]["name"], "PC " + std::to_string(1099 - i));
}

TEST_F(SiteCommands, RefusalsSayWhyAndExit1) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        // Looked for anywhere in the error text. The 1025-byte password is one past the limit. The
        // sign-in link can come last because the password cases before it are all refused, so none
        // is set yet.
        std::string why;
    } cases[] = {
        {{"clean", "42", "temp"}, "", "There is no linked PC with the id 42."},
        {{"unlink", "42"}, "", "There is no linked PC with the id 42."},
        {{"rules", "/nonexistent/rules.json"}, "", "cannot read /nonexistent/rules.json"},
        {{"password"}, "short\n", "A password needs at least 10 characters."},
        {{"password"}, "", "A password needs at least 10 characters."},
        {{"password"}, std::string(1025, 'p') + "\n", "A password holds at most 1024 bytes."},
        {{"signin-link"}, "", "No password is set yet: the set-up link that the site printed sets one"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

TEST_F(SiteCommands, RulesAreCheckedBeforeTheyReplaceTheOldOnes) {
    const std::string before = run({"rules"}).out;
    ASSERT_NE(before.find("\"system\""), std::string::npos) << "the default rule set until one is saved";

    const std::string bad = sb.root() + "/bad.json";
    // Both categories have the id "a", which makes the whole set invalid although each one is
    // complete by itself.
    writeText(bad, R"({"version":"x","neverTouch":[],"system":[{"id":"a","tier":"safe","paths":["/tmp/a"]},)"
                   R"({"id":"a","tier":"safe","paths":["/tmp/b"]}]})");
    auto refused = run({"rules", bad});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(bad + ": "), std::string::npos) << refused.err;
    // Compares the full text with the one read before the attempt, so a partial replacement would
    // show as well.
    EXPECT_EQ(run({"rules"}).out, before) << "nothing replaced";

    const std::string good = sb.root() + "/good.json";
    const std::string text =
        R"({"version":"mine","neverTouch":["/srv/keep"],"system":[{"id":"t","name":"T","tier":"safe","paths":["/srv/t"]}]})";
    writeText(good, text);
    auto saved = run({"rules", good});
    EXPECT_EQ(saved.status, 0) << saved.err;
    // The saved text comes back exactly as it was written, plus a line end; it is not rebuilt from
    // the parsed form.
    EXPECT_EQ(run({"rules"}).out, text + "\n");
}

TEST_F(SiteCommands, WorkOnTheDataFolderWhileTheSiteServesIt) {
    // Stays up to the end of the test, so each command below runs as a second process on a folder
    // in use.
    SiteProcess site(data);
    httplib::Client api(site.origin());
    // The name holds markup characters, which pcs must give back unchanged.
    const std::int64_t pc = pair(api, "Desk <b>one</b>");
    ASSERT_GT(pc, 0);

    auto pcs = json::parse(run({"pcs"}).out);
    ASSERT_TRUE(pcs);
    ASSERT_EQ(pcs->size(), 1u);
    EXPECT_EQ((*pcs)[0]["name"], "Desk <b>one</b>");
    EXPECT_EQ((*pcs)[0]["lastCheck"], 0);
    EXPECT_EQ((*pcs)[0]["jobs"], json::Value::array());

    // A category that the rule set does not have is refused; one it has
    // becomes the waiting job, with the backup folder set.
    auto unknown = run({"clean", std::to_string(pc), "no-such-category"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("\"no-such-category\" is not a category of the rule set."), std::string::npos);
    auto rules = json::parse(run({"rules"}).out);
    ASSERT_TRUE(rules);
    // Taken from the rule set itself, so the test does not depend on the name of a default
    // category.
    const std::string category = (*rules)["system"][0]["id"];
    auto clean = run({"-backup", "/srv/backups", "clean", std::to_string(pc), category});
    ASSERT_EQ(clean.status, 0) << clean.err;
    // The output is the job's id and a line end, which is cut off.
    const std::string jobId = clean.out.substr(0, clean.out.size() - 1);
    auto again = run({"clean", std::to_string(pc), category});
    EXPECT_EQ(again.status, 1) << "one waiting job per PC";

    pcs = json::parse(run({"pcs"}).out);
    ASSERT_EQ((*pcs)[0]["jobs"].size(), 1u);
    EXPECT_EQ((*pcs)[0]["jobs"][0]["id"], jobId);
    EXPECT_EQ((*pcs)[0]["jobs"][0]["state"], "waiting");
    EXPECT_EQ((*pcs)[0]["jobs"][0]["itemIds"], json::Value::array({category}));

    // Unlinked: gone from the list, and its second unlink is refused.
    EXPECT_EQ(run({"unlink", std::to_string(pc)}).status, 0);
    // The PC is gone although its job was still waiting.
    EXPECT_EQ(run({"pcs"}).out, "[]\n");
    EXPECT_EQ(run({"unlink", std::to_string(pc)}).status, 1);
}

TEST_F(SiteCommands, ASecondSiteOnTheSamePortIsRefused) {
    SiteProcess site(data);
    const std::string taken = site.address().substr(7, site.address().size() - 8);  // 127.0.0.1:PORT
    // Uses another data folder, so the port is the only thing the two sites share and the only
    // reason to refuse.
    auto second = siteCommand(sb.root() + "/other", {"-listen", taken});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen on " + taken), std::string::npos) << second.err;
}

TEST_F(SiteCommands, TheFirstStartPrintsAOneTimeSetUpLinkUntilAPasswordIsSet) {
    {
        // Ends with the block, so the password is set while no site is running.
        SiteProcess site(data);
        EXPECT_TRUE(std::regex_search(site.laterOutput(),
                                      std::regex("setup\\?key=[0-9a-f]{64}\n")))
            << site.laterOutput();
    }
    ASSERT_EQ(run({"password"}, "a long enough password\n").status, 0);
    // Starts on the same folder, where the saved password must be enough to keep the set-up link
    // from being printed.
    SiteProcess again(data);
    EXPECT_EQ(again.laterOutput().find("setup?key="), std::string::npos);
    // The password itself must not appear in what the site writes to its error stream.
    EXPECT_EQ(again.errors().find("a long enough password"), std::string::npos);
}

}  // namespace
}  // namespace sorvel::test
