// The whole system on one machine: the real agent against the real site,
// from the connection code to the clean-up's result and the unlink.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <regex>

#include "core/json_record.h"
#include "tests/site/loop_helpers.h"
#include "tests/site/site_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"

namespace sorvel::test {
namespace {

namespace fs = std::filesystem;

class WholeLoop : public ::testing::Test {
protected:
    void SetUp() override {
        addCrontab(sb);
        data = sb.root() + "/site-data";
        junk = sb.root() + "/junk";
        backups = sb.root() + "/backups";
        writeOldFile(junk + "/a.tmp", 100);
        writeOldFile(junk + "/sub/b.tmp", 250);
        writeOldFile(junk + "/keep.txt", 7);
        const std::string rules = sb.root() + "/rules.json";
        writeText(rules, tempFilesRules("loop", junk));
        ASSERT_EQ(siteCommand(data, {"rules", rules}).status, 0);
        ASSERT_EQ(siteCommand(data, {"password"}, kPassword + std::string("\n")).status, 0);
    }

    std::string logText() const { return readText(sb.dataFile("sorvel.log")); }

    static constexpr const char* kPassword = "the owner's long password";
    Sandbox sb;
    std::string data, junk, backups;
};

TEST_F(WholeLoop, CodeConnectTotalsTickCleanResultUnlink) {
    SiteProcess site(data);

    // A code from the site, typed into the agent.
    auto code = siteCommand(data, {"code"});
    ASSERT_EQ(code.status, 0);
    auto connected = sb.run({"-server", site.origin(), "connect", code.out.substr(0, 9)});
    ASSERT_EQ(connected.status, 0) << connected.out << logText();

    // The first check's totals are on the site, without a path.
    json::Value pcs = pcsOf(data);
    ASSERT_EQ(pcs.size(), 1u);
    const std::int64_t pc = pcs[0]["id"];
    EXPECT_GT(pcs[0]["lastCheck"].get<std::int64_t>(), 0);
    ASSERT_EQ(pcs[0]["items"].size(), 1u);
    EXPECT_EQ(pcs[0]["items"][0]["id"], "temp");
    EXPECT_EQ(pcs[0]["items"][0]["bytes"], 350);
    EXPECT_EQ(pcs[0]["items"][0]["count"], 2);
    EXPECT_EQ(json::dump(pcs).find(junk), std::string::npos);

    // The owner signs in and ticks the category on the PC's page, with a
    // backup folder, as the browser would send the forms.
    httplib::Client web(site.origin());
    auto signin = web.Post("/signin", httplib::Params{{"password", kPassword}});
    ASSERT_TRUE(signin);
    ASSERT_EQ(signin->status, 303) << signin->body;
    const std::string cookie = firstMatch(signin->get_header_value("Set-Cookie"), "(sorvel_session=[0-9a-f]+)");
    ASSERT_FALSE(cookie.empty());
    const httplib::Headers session = {{"Cookie", cookie}};
    auto page = web.Get("/pc/" + std::to_string(pc), session);
    ASSERT_TRUE(page && page->status == 200);
    const std::string form = firstMatch(page->body, "name=\"form\" value=\"([0-9a-f]+)\"");
    ASSERT_FALSE(form.empty()) << page->body;
    auto backup = web.Post("/pc/" + std::to_string(pc) + "/backup", session,
                           httplib::Params{{"form", form}, {"folder", backups}});
    ASSERT_TRUE(backup && backup->status == 303) << (backup ? backup->body : "");
    auto tick = web.Post("/pc/" + std::to_string(pc) + "/clean", session,
                         httplib::Params{{"form", form}, {"item", "temp"}});
    ASSERT_TRUE(tick && tick->status == 303) << (tick ? tick->body : "");
    pcs = pcsOf(data);
    ASSERT_EQ(pcs[0]["jobs"].size(), 1u);
    EXPECT_EQ(pcs[0]["jobs"][0]["state"], "waiting");

    // The agent's next check cleans it, with a backup, and reports back.
    auto run = sb.run({"run"});
    EXPECT_EQ(run.status, 0) << logText();
    EXPECT_FALSE(exists(junk + "/a.tmp"));
    EXPECT_FALSE(exists(junk + "/sub/b.tmp"));
    EXPECT_TRUE(exists(junk + "/keep.txt"));
    ASSERT_TRUE(fs::is_directory(backups));
    // The archive, beside the marker that keeps every walk out of the folder.
    int archives = 0;
    for (const auto& e : fs::directory_iterator(backups)) archives += e.path().extension() == ".zip" ? 1 : 0;
    EXPECT_EQ(archives, 1);
    pcs = pcsOf(data);
    const json::Value job = pcs[0]["jobs"][0];
    EXPECT_EQ(job["state"], "done");
    EXPECT_EQ(job["freedBytes"], 350);
    EXPECT_EQ(job["detail"], "temp removed 2 of 2");
    EXPECT_EQ(pcs[0]["items"][0]["bytes"], 0) << "the measurement after the job";

    // The result is on the PC's page too.
    page = web.Get("/pc/" + std::to_string(pc), session);
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("temp removed 2 of 2"), std::string::npos);

    // Unlinked on the site: the agent's next check is refused, and the
    // agent forgets the link rather than try again every half hour.
    const std::string token = firstMatch(readText(sb.dataFile("config.json")), "(svl_[0-9a-f]+)");
    ASSERT_FALSE(token.empty());
    auto unlink = web.Post("/pc/" + std::to_string(pc) + "/unlink", session, httplib::Params{{"form", form}});
    ASSERT_TRUE(unlink && unlink->status == 303);
    EXPECT_EQ(pcsOf(data), json::Value::array());
    auto refused = sb.run({"-force", "run"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(logText().find("This PC is not linked to the website."), std::string::npos) << logText();
    EXPECT_EQ(readText(sb.dataFile("config.json")).find(token), std::string::npos);
    EXPECT_EQ(logText().find("report sent"), std::string::npos) << "an unlinked PC is no fault to report";

    // Nothing secret reached the site's log.
    EXPECT_EQ(site.errors().find(token), std::string::npos);
    const std::string typed = code.out.substr(0, 9);
    EXPECT_EQ(site.errors().find(typed), std::string::npos);
    EXPECT_EQ(site.errors().find(typed.substr(0, 4) + typed.substr(5)), std::string::npos);
    EXPECT_EQ(site.errors().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace sorvel::test
