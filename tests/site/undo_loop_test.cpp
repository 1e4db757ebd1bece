// The undo's whole loop with the real agent and the real site: a clean-up
// with a backup, "Undo this clean-up" posted on the website as a browser
// does, and the agent's next check putting the files back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "core/json_record.h"
#include "tests/site/loop_helpers.h"
#include "tests/site/site_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"

namespace sorvel::test {
namespace {

namespace fs = std::filesystem;

// A site process and the agent's commands run against one sandbox, and the tests compare the files
// on disk, the PC's web page and the site's job records. SetUp writes the files and stores the
// rules and the password before the site starts. The helpers then build on each other through the
// fixture's fields: connectAndSignIn fills in the page path, session and form token,
// cleanWithBackup uses them and keeps the job's id, and undoAndCheck posts that id. Posting only
// asks for work; the files change when the agent is next run.
constexpr const char* kOwnerPassword = "the owner's long password for the undo";

// Two files with contents and times of their own, in the folder and below.
struct Original {
    std::string name, content;
    std::int64_t mtime;  // Unix seconds
};
// The second file is 70'004 bytes with a different ending, so a copy cut short would not compare
// equal.
const std::vector<Original> kOriginals = {
    {"a.tmp", "first file's own bytes\n", 1'700'000'001},
    {"sub/b.tmp", std::string(70'000, 'b') + "tail", 1'700'123'457},
};

// The file clock's epoch need not be the Unix one, so the time is converted to the system clock
// first. Fractions of a second are dropped.
std::int64_t mtimeOf(const std::string& path) {
    const auto t = std::chrono::file_clock::to_sys(fs::last_write_time(fs::u8path(path)));
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void setMtime(const std::string& path, std::int64_t at) {
    fs::last_write_time(fs::u8path(path),
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(at))));
}

// The members are public because the cases of the last test hold functions that reach them through
// a plain UndoLoop reference, which protected access would not allow from a derived test class.
class UndoLoop : public ::testing::Test {
public:
    void SetUp() override {
        addCrontab(sb);
        data = sb.root() + "/site-data";
        junk = sb.root() + "/junk";
        guarded = sb.root() + "/guarded";
        // This folder starts empty and is listed under neverTouch in the rules, so anything found
        // in it later was written there wrongly.
        fs::create_directories(guarded);
        for (const auto& f : kOriginals) {
            writeText(junk + "/" + f.name, f.content);
            // The time is set after the content, since writing the file would change it again.
            setMtime(junk + "/" + f.name, f.mtime);
        }
        const std::string rules = sb.root() + "/rules.json";
        writeText(rules, R"({"version":"undo","neverTouch":[")" + guarded + R"("],"system":[{"id":"temp",)"
                         R"("name":"Temporary files","tier":"safe","paths":[")" + junk +
                             R"("],"include":["*.tmp"],"why":"Left behind"}]})");
        ASSERT_EQ(siteCommand(data, {"rules", rules}).status, 0);
        ASSERT_EQ(siteCommand(data, {"password"}, std::string(kOwnerPassword) + "\n").status, 0);
        site = std::make_unique<SiteProcess>(data);
        web = std::make_unique<httplib::Client>(site->origin());
    }

    std::string log() const { return readText(sb.dataFile("sorvel.log")); }

    json::Value pcs() { return pcsOf(data); }

    // The agent linked, the owner signed in, and the PC's page's form token.
    void connectAndSignIn() {
        auto code = siteCommand(data, {"code"});
        ASSERT_EQ(code.status, 0);
        // Only the first nine characters of the output are passed on as the code.
        auto connected = sb.run({"-server", site->origin(), "connect", code.out.substr(0, 9)});
        ASSERT_EQ(connected.status, 0) << connected.out << log();
        pc = "/pc/" + std::to_string(pcs()[0]["id"].get<std::int64_t>());
        auto signin = web->Post("/signin", httplib::Params{{"password", kOwnerPassword}});
        ASSERT_TRUE(signin && signin->status == 303);
        // Only the name and value are sent back; the cookie's other attributes do not belong in a
        // request.
        session = {{"Cookie", firstMatch(signin->get_header_value("Set-Cookie"), "(sorvel_session=[0-9a-f]+)")}};
        // Reading the page needs the path and the session set just above, so this has to come
        // last.
        form = firstMatch(page(), "name=\"form\" value=\"([0-9a-f]+)\"");
        ASSERT_FALSE(form.empty());
    }

    std::string page() {
        auto res = web->Get(pc, session);
        EXPECT_TRUE(res && res->status == 200);
        return res ? res->body : "";
    }

    // Adds the page's form token to every post. Without an answer it returns -1, which no expected
    // status equals, and leaves the body untouched.
    int post(const std::string& action, httplib::Params params, std::string* body = nullptr) {
        params.emplace("form", form);
        auto res = web->Post(pc + "/" + action, session, params);
        if (body && res) *body = res->body;
        return res ? res->status : -1;
    }

    // Clean with a backup folder, on the website and at the agent's next check.
    void cleanWithBackup() {
        ASSERT_EQ(post("backup", {{"folder", sb.root() + "/backups"}}), 303);
        ASSERT_EQ(post("clean", {{"item", "temp"}}), 303);
        ASSERT_EQ(sb.run({"run"}).status, 0) << log();
        for (const auto& f : kOriginals) ASSERT_FALSE(exists(junk + "/" + f.name)) << f.name;
        // The newest job comes first: here that is the clean-up, and after an undo the same index
        // gives the restore.
        const json::Value job = pcs()[0]["jobs"][0];
        ASSERT_EQ(job["state"], "done");
        cleanup = job["id"];
    }

    // "Undo this clean-up" pressed, confirmed, and the agent's next check.
    std::string undoAndCheck() {
        const std::string body = page();
        EXPECT_NE(body.find("Undo this clean-up"), std::string::npos) << "the agent did not say it is undoable";
        std::string confirm;
        // Without "confirm" the site answers 200 with a question; only the second post, with
        // "yes", is answered by the redirect 303.
        EXPECT_EQ(post("undo", {{"job", cleanup}}, &confirm), 200);
        EXPECT_NE(confirm.find("Yes, undo this clean-up"), std::string::npos) << confirm;
        EXPECT_EQ(post("undo", {{"job", cleanup}, {"confirm", "yes"}}), 303);
        EXPECT_EQ(sb.run({"run"}).status, 0) << log();
        const json::Value restore = pcs()[0]["jobs"][0];
        EXPECT_EQ(restore["state"], "done");
        const std::string detail = restore["detail"];
        EXPECT_NE(page().find(detail), std::string::npos) << "the site shows the restore's result";
        return detail;
    }

    // Declared first and so destroyed last, after the client and the site that work inside it.
    Sandbox sb;
    std::string data, junk, guarded, pc, form, cleanup;
    httplib::Headers session;
    std::unique_ptr<SiteProcess> site;
    std::unique_ptr<httplib::Client> web;
};

TEST_F(UndoLoop, TheNextCheckPutsBackEveryFileWithItsNameContentAndTime) {
    connectAndSignIn();
    cleanWithBackup();
    EXPECT_EQ(undoAndCheck(), "restored 2 of 2");
    for (const auto& f : kOriginals) {
        const std::string path = junk + "/" + f.name;
        ASSERT_TRUE(exists(path)) << f.name;
        EXPECT_EQ(readText(path), f.content) << f.name;
        EXPECT_EQ(mtimeOf(path), f.mtime) << f.name;
    }
    // The closing tag is part of the search, so it is the button that must be gone, whatever else
    // the page says about undoing.
    EXPECT_EQ(page().find("Undo this clean-up</button>"), std::string::npos) << "undone once";
}

// Undone on the PC from its command line: the site hears of it at the
// agent's next check, shows the clean-up undone with fresh totals, and no
// longer offers to undo it.
TEST_F(UndoLoop, AnUndoOnThePcShowsOnTheSiteAfterTheNextCheck) {
    connectAndSignIn();
    cleanWithBackup();
    auto tempBytes = [&] {
        // The value is kept in a variable because the loop refers into it; a temporary would be
        // gone before the first round.
        const json::Value all = pcs();
        for (const auto& item : all[0]["items"])
            if (item["id"] == "temp") return item["bytes"].get<std::int64_t>();
        // An item that is not listed gives -1, which cannot be mistaken for a measured size of 0.
        return std::int64_t{-1};
    };
    ASSERT_EQ(tempBytes(), 0) << "measured after the clean-up";

    // The agent's command takes the same id as the site's job. This puts the files back without
    // the site, so its page changes only after the next run.
    const auto undone = sb.run({"restore", cleanup});
    ASSERT_EQ(undone.status, 0) << undone.out << undone.err;
    EXPECT_EQ(undone.out, "restored 2 of 2\n");
    for (const auto& f : kOriginals) EXPECT_EQ(readText(junk + "/" + f.name), f.content) << f.name;
    EXPECT_NE(page().find("Undo this clean-up</button>"), std::string::npos) << "the site has not heard yet";

    ASSERT_EQ(sb.run({"run"}).status, 0) << log();
    const std::string body = page();
    EXPECT_EQ(body.find("Undo this clean-up</button>"), std::string::npos) << body;
    EXPECT_NE(body.find("Undone on the PC itself, as it told at its check of "), std::string::npos) << body;
    std::int64_t restored = 0;
    // The sum is 23 + 70'004 = 70'027 bytes, all of which the rule for temporary files covers
    // again.
    for (const auto& f : kOriginals) restored += static_cast<std::int64_t>(f.content.size());
    EXPECT_EQ(tempBytes(), restored) << "the sizes grew again";
    std::string refused;
    EXPECT_EQ(post("undo", {{"job", cleanup}}, &refused), 400);
    EXPECT_NE(refused.find("That clean-up is already undone"), std::string::npos) << refused;
    EXPECT_EQ(pcs()[0]["jobs"].size(), 1u) << "no restore job was added";

    // A second check with nothing new to tell: the message must still be in the log just once.
    ASSERT_EQ(sb.run({"run"}).status, 0) << log();
    const std::string told = "the website now knows of the clean-ups undone on this PC: 1";
    const std::string all = log();
    const auto first = all.find(told);
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find(told, first + 1), std::string::npos) << "told once";
}

TEST_F(UndoLoop, WhatChangedMeanwhileIsKeptAndNothingIsWrittenThroughALink) {
    // One round of the loop: "meanwhile" changes the disk between the clean-up and the undo,
    // "check" looks at it afterwards, and "detail" is the exact result the restore job must
    // report.
    struct Case {
        std::string what;
        std::function<void(UndoLoop&)> meanwhile, check;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"a new file of the same name",
         [](UndoLoop& t) { writeText(t.junk + "/a.tmp", "made since"); },
         [](UndoLoop& t) {
             EXPECT_EQ(readText(t.junk + "/a.tmp"), "made since") << "kept";
             EXPECT_EQ(readText(t.junk + "/a.tmp.restored-1"), kOriginals[0].content) << "beside it";
             EXPECT_EQ(mtimeOf(t.junk + "/a.tmp.restored-1"), kOriginals[0].mtime);
             EXPECT_EQ(readText(t.junk + "/sub/b.tmp"), kOriginals[1].content);
         },
         "restored 2 of 2; 1 kept beside their new namesakes"},
        {"a folder on the way now a link into a protected folder",
         [](UndoLoop& t) {
             // The real folder has to go before a link can take its name. The path of sub/b.tmp
             // then leads into the guarded folder, so that file is refused and only a.tmp comes
             // back, 1 of 2.
             fs::remove_all(t.junk + "/sub");
             fs::create_directory_symlink(t.guarded, t.junk + "/sub");
         },
         [](UndoLoop& t) {
             EXPECT_TRUE(fs::is_empty(t.guarded)) << "nothing written through the link";
             EXPECT_TRUE(fs::is_symlink(t.junk + "/sub"));
             EXPECT_EQ(readText(t.junk + "/a.tmp"), kOriginals[0].content);
         },
         "restored 1 of 2; 1 refused: their folder is protected or cannot be reached safely"},
    };
    connectAndSignIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The files are written anew for each case, as the clean-up removes them and the end of a
        // round removes their folder. The link to the site is made once, before the loop.
        for (const auto& f : kOriginals) {
            fs::create_directories(fs::u8path(junk + "/" + f.name).parent_path());
            writeText(junk + "/" + f.name, f.content);
            setMtime(junk + "/" + f.name, f.mtime);
        }
        // This also replaces the kept id, so the undo below is for this round's clean-up.
        cleanWithBackup();
        c.meanwhile(*this);
        EXPECT_EQ(undoAndCheck(), c.detail);
        c.check(*this);
        // Leftovers such as a.tmp.restored-1 must not reach the next case. A link inside is
        // removed as a link, without touching the folder it points to.
        fs::remove_all(junk);
    }
}

}  // namespace
}  // namespace sorvel::test
