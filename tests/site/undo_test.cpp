// "Undo this clean-up" and the chart on a real site: which jobs offer the
// button, its confirm step, its refusals and form token, the restore job as
// the agent's API gives it, and the agent's texts kept inside the SVG.
#include <gtest/gtest.h>
#include <httplib.h>

#include <limits>
#include <regex>

#include "core/fmt_bytes.h"
#include "server/endpoints.h"
#include "site/pages/chart.h"
#include "site/pages/undo.h"
#include "tests/site/pages_fixture.h"

namespace sorvel::test {
namespace {

// The helpers reach the site from both ends: cleanedUp() writes finished jobs straight into the
// store, while offered(), undo() and agentJob() go over HTTP as a browser or an agent would.
// Helpers that return a value check with EXPECT, because gtest's ASSERT macros return from the
// function without a value and do not compile here.
class SiteUndo : public SitePages {
protected:
    // A clean-up of `temp` asked for and finished by the PC.
    std::string cleanedUp(std::int64_t pc, bool undoable, std::int64_t freed = 3 * 1024 * 1024) {
        // Truthy means the clean-up was queued and holds the job. startRestore() reads the other
        // way round: these tests take an empty result from it as success.
        auto job = site::startCleanup(store(), pc, {"temp"}, unixNow());
        EXPECT_TRUE(job);
        EXPECT_EQ(*store().finishJob(pc, job->id, unixNow(), true, freed, "temp cleaned", undoable),
                  site::JobOutcome::Done);
        return job->id;
    }

    // The undo buttons of a PC's page: the jobs they name.
    std::vector<std::string> offered(std::int64_t pc) {
        auto res = get(pcPath(pc));
        EXPECT_TRUE(res && res->status == 200);
        std::vector<std::string> out;
        // The pattern follows the page's markup exactly, attribute and field order included, and
        // captures only the job id. If the page's form changes, this has to change with it, or
        // offered() finds nothing and returns an empty list.
        const std::regex form(R"re(<form method="post" action="/pc/\d+/undo" class="undo">\s*<input type="hidden" name="form" value="[0-9a-f]+">\s*<input type="hidden" name="job" value="([^"]*)">)re");
        // A default-made iterator marks the end. Ids come out in page order, which the tests
        // compare as well as the ids themselves.
        for (auto it = std::sregex_iterator(res->body.begin(), res->body.end(), form); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str());
        return out;
    }

    // Without `confirm` this is the first step, which only asks; with it, the step that queues the
    // restore. The form token test does not use this helper, since it has to send a token of its
    // own choice.
    httplib::Result undo(std::int64_t pc, const std::string& job, bool confirm) {
        httplib::Params p{{"job", job}};
        if (confirm) p.emplace("confirm", "yes");
        return post(pcPath(pc, "undo"), p);
    }

    // As the agent asks: the job waiting for the PC of `token`.
    // A refusal's words as the page's escaping writes them.
    static std::string shown(const std::string& text) { return std::regex_replace(text, std::regex("'"), "&#39;"); }
    // Lets a test name the outcome instead of copying its wording, so a refusal can be reworded
    // without touching the tests.
    static std::string shown(site::RestoreOutcome why) { return shown(site::undoRefusalText(why)); }

    // The bearer token alone tells the site which PC is asking. decode() gives something truthy on
    // failure, hence EXPECT_FALSE, and `reply.job` stays empty when nothing waits for that PC.
    JobReply agentJob(const std::string& token) {
        auto res = http.Get(std::string(kJobPath), {{"Authorization", "Bearer " + token}});
        EXPECT_TRUE(res && res->status == 200);
        JobReply reply;
        EXPECT_FALSE(json::decode(res->body, reply));
        return reply;
    }
};

// Walks one clean-up through its states and reads the page after each. The order matters, because
// every step starts from the job state the one before it left in the store.
TEST_F(SiteUndo, OnlyADoneUndoableCleanUpNotYetUndoneOffersTheButton) {
    const std::int64_t pc = linkPc("Desk");
    // A finished clean-up that cannot be undone stands beside the one that can, so the page has to
    // tell them apart rather than list all finished jobs.
    cleanedUp(pc, false);
    const std::string undoable = cleanedUp(pc, true);
    signedIn();
    EXPECT_EQ(offered(pc), std::vector<std::string>{undoable});

    // Each step in turn: a restore waiting, failed, succeeded; a clean-up waiting.
    ASSERT_FALSE(site::startRestore(store(), pc, undoable, unixNow()));
    EXPECT_TRUE(offered(pc).empty()) << "its undo waits";
    // Two layers are opened here: the store's result, then the job that may or may not be waiting.
    const std::string restore = (*store().waitingJob(pc))->id;
    // The restore is reported with undoable set to true, yet the next check expects only the
    // clean-up's id, so the flag on a restore must not earn it a button.
    ASSERT_EQ(*store().finishJob(pc, restore, unixNow(), false, 0, "the archive is gone", true), site::JobOutcome::Done);
    EXPECT_EQ(offered(pc), std::vector<std::string>{undoable}) << "a failed undo put nothing back";
    auto waiting = site::startCleanup(store(), pc, {"logs"}, unixNow());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(offered(pc), std::vector<std::string>{undoable}) << "offered; the post says why it must wait";
    // The waiting clean-up has to finish first: a restore is refused while one waits, so the
    // startRestore() below would otherwise fail the test.
    ASSERT_EQ(*store().finishJob(pc, waiting->id, unixNow(), true, 0, ""), site::JobOutcome::Done);
    ASSERT_FALSE(site::startRestore(store(), pc, undoable, unixNow()));
    ASSERT_EQ(*store().finishJob(pc, (*store().waitingJob(pc))->id, unixNow(), true, 0, "restored 12 of 12", true),
              site::JobOutcome::Done);
    EXPECT_TRUE(offered(pc).empty()) << "undone, and a restore is not undone in turn";
}

// An undo made on the PC itself, from its window or command line: once the
// agent tells it at a check, the page shows the clean-up undone and no
// longer offers to undo it, and asking anyway is refused.
TEST_F(SiteUndo, AnUndoThePcToldOfShowsAndIsNoLongerOffered) {
    const std::int64_t pc = linkPc("Desk");
    const std::string undone = cleanedUp(pc, true);
    const std::string kept = cleanedUp(pc, true);
    signedIn();
    // `kept` was made second but is expected first: the page lists newer jobs above older ones.
    const std::vector<std::string> both = {kept, undone};
    EXPECT_EQ(offered(pc), both);
    // The text stops just before the time, so that the check further down can look at what follows
    // it.
    const std::string note = "Undone on the PC itself, as it told at its check of ";
    EXPECT_FALSE(has(get(pcPath(pc))->body, note));

    // The agent's report carries the clean-up's own id in a "jobs" list; no restore job was ever
    // made on the site for this undo.
    auto told = http.Post(std::string(kUndonePath), {{"Authorization", "Bearer svl_test"}},
                          json::dump(json::Value{{"jobs", {undone}}}), "application/json");
    ASSERT_TRUE(told);
    ASSERT_EQ(told->status, 200) << told->body;

    EXPECT_EQ(offered(pc), std::vector<std::string>{kept});
    const std::string body = get(pcPath(pc))->body;
    // The first match has to exist and a second must not, which shows that the note is not also
    // put on `kept`.
    const auto at = body.find(note);
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_EQ(body.find(note, at + 1), std::string::npos) << "on that clean-up only";
    // Inside the undone clean-up's entry, with the time the site heard of it.
    const auto entry = body.rfind("<li class=\"job", at);
    // `entry` is the nearest job item opening before the note, so the clean-up's name must lie
    // between the two. A missing name fails as well, since find() then gives npos, which is larger
    // than any position.
    EXPECT_LT(body.find("Temporary files", entry), at);
    // The match is anchored at the note: it may run over plain text only, and the first tag after
    // it must be the time element.
    EXPECT_TRUE(std::regex_search(body.substr(at), std::regex(R"re(^[^<]*<time datetime="\d{4}-\d\d-\d\dT[^"]+">)re")))
        << body.substr(at, 200);
    // Asking and confirming are refused alike, so nobody gets a question whose answer would then
    // be turned down.
    for (bool confirm : {false, true}) {
        auto res = undo(pc, undone, confirm);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(has(res->body, shown(site::RestoreOutcome::AlreadyUndone))) << res->body;
    }
    EXPECT_FALSE(*store().waitingJob(pc));
}

// Follows a single undo all the way: the question, the confirmed post, the agent fetching the job,
// the agent posting its result, and the page showing it.
TEST_F(SiteUndo, TheUndoAsksToConfirmThenTheAgentGetsARestoreJobAndItsResultShows) {
    const std::int64_t pc = linkPc("Desk");
    const std::string job = cleanedUp(pc, true);
    signedIn();

    auto ask = undo(pc, job, false);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->status, 200);
    EXPECT_TRUE(has(ask->body, "Undo this clean-up?")) << ask->body;
    // The size is cleanedUp()'s default of 3 * 1024 * 1024 bytes, shown as 3.0 MB.
    EXPECT_TRUE(has(ask->body, "Temporary files, 3.0 MB"));
    EXPECT_TRUE(has(ask->body, "<input type=\"hidden\" name=\"job\" value=\"" + job + "\">"));
    // Together with the job id and the form token, this hidden field makes the question's own form
    // send what undo() sends with `confirm` set.
    EXPECT_TRUE(has(ask->body, "<input type=\"hidden\" name=\"confirm\" value=\"yes\">"));
    EXPECT_TRUE(has(ask->body, "name=\"form\" value=\"" + form + "\""));
    EXPECT_FALSE(*store().waitingJob(pc)) << "the first step only asks";
    EXPECT_TRUE(agentJob("svl_test").job == std::nullopt);

    auto yes = undo(pc, job, true);
    ASSERT_TRUE(yes);
    // A 303 has the browser load the PC's page with a GET, so reloading that page does not post
    // the undo again.
    EXPECT_EQ(yes->status, 303);
    EXPECT_EQ(yes->get_header_value("Location"), pcPath(pc));
    auto reply = agentJob("svl_test");
    ASSERT_TRUE(reply.job);
    // `restore` holds the id of the clean-up to undo, not the id of the restore job itself, which
    // is `reply.job->id` and is used for the result below.
    EXPECT_EQ(reply.job->restore, std::optional<std::string>(job));
    EXPECT_TRUE(reply.job->itemIds.empty()) << "an agent that knows no restore finds nothing to clean";
    auto page = get(pcPath(pc));
    EXPECT_TRUE(has(page->body, "The undo of a clean-up is waiting")) << page->body;

    // The agent again claims the job is undoable; the last check of this test shows that neither
    // the restore nor the clean-up it undid gets a button.
    auto result = http.Post(std::string(kJobResultPrefix) + reply.job->id + std::string(kJobResultSuffix),
                            {{"Authorization", "Bearer svl_test"}},
                            R"({"ok":true,"freedBytes":0,"detail":"restored 410 of 412; 2 kept beside their new namesakes","undoable":true})",
                            "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    page = get(pcPath(pc));
    EXPECT_TRUE(has(page->body, "restored 410 of 412; 2 kept beside their new namesakes"));
    EXPECT_TRUE(has(page->body, "Undo of the clean-up of "));
    EXPECT_TRUE(offered(pc).empty());
}

TEST_F(SiteUndo, AnUndoThatCannotBeIsRefusedAtBothStepsAndAddsNoJob) {
    // The second PC needs its own token, both to be a separate PC and to hold the waiting clean-up
    // without blocking the undo on the first.
    const std::int64_t pc = linkPc("Desk"), other = linkPc("Laptop", kItems, "svl_other");
    const std::string plain = cleanedUp(pc, false);
    const std::string undoable = cleanedUp(pc, true);
    const std::string others = cleanedUp(other, true);
    // Left unfinished on purpose, it serves two cases: as the clean-up that has not run, and as
    // the job that makes the undo of `others` wait.
    auto busy = site::startCleanup(store(), other, {"temp"}, unixNow());  // keeps `other` busy
    ASSERT_TRUE(busy);
    signedIn();
    // `says` is empty for most cases and the outcome's standard text is then expected. The waiting
    // case needs it because its words are made from the job being waited for.
    struct Case {
        std::string what, job;
        std::int64_t pc;
        site::RestoreOutcome why;
        std::string says;  // when not the outcome's own words
    };
    const std::vector<Case> cases = {
        {"another PC's job", others, pc, site::RestoreOutcome::NotFound},
        {"a made-up id", "no-such-job", pc, site::RestoreOutcome::NotFound},
        {"an empty id", "", pc, site::RestoreOutcome::NotFound},
        {"a job without a full backup", plain, pc, site::RestoreOutcome::NotUndoable},
        {"a clean-up that has not run", busy->id, other, site::RestoreOutcome::NotDone},
        {"while a clean-up waits", others, other, site::RestoreOutcome::Waiting, site::waitingRefusal(*busy)},
    };
    for (const auto& c : cases) {
        // Both steps must give the same refusal, so the first step has to run the same checks as
        // the second.
        for (bool confirm : {false, true}) {
            auto res = undo(c.pc, c.job, confirm);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400) << c.what << (confirm ? ", confirmed" : "");
            EXPECT_TRUE(has(res->body, c.says.empty() ? shown(c.why) : shown(c.says))) << c.what << res->body;
        }
        // `other` rightly has `busy` waiting, so the check cannot ask for no job at all. It
        // accepts a waiting job as long as that job restores nothing.
        auto waiting = store().waitingJob(c.pc);
        EXPECT_TRUE(!*waiting || (*waiting)->restores.empty()) << c.what;
    }
    // Shows that the refusals above left the good clean-up undoable. Its restore is still waiting
    // when the second post comes, and the answer is then AlreadyUndone rather than Waiting.
    ASSERT_EQ(undo(pc, undoable, true)->status, 303);
    auto again = undo(pc, undoable, true);
    EXPECT_EQ(again->status, 400);
    EXPECT_TRUE(has(again->body, shown(site::RestoreOutcome::AlreadyUndone)));
    // With positive ids the sum is larger than either of them, so it names neither linked PC.
    EXPECT_EQ(undo(pc + other + 7, undoable, true)->status, 404) << "no such PC";
}

TEST_F(SiteUndo, AnUndoWithoutItsSessionsFormTokenIsRefused) {
    const std::int64_t pc = linkPc("Desk");
    const std::string job = cleanedUp(pc, true);
    signedIn();
    // Both posts carry the signed-in cookie, so being signed in is not enough without the
    // session's own token, whether it comes empty or merely has the look of one.
    for (const std::string token : {"", "0000000000000000000000000000000000000000000000000000000000000000"}) {
        for (bool confirm : {false, true}) {
            httplib::Params p{{"job", job}, {"form", token}};
            if (confirm) p.emplace("confirm", "yes");
            auto res = http.Post(pcPath(pc, "undo"), withCookie(), p);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 403) << token;
            // The button's text would be on the question page, so its absence shows that the token
            // is checked before the first step is answered.
            EXPECT_FALSE(has(res->body, "Yes, undo this clean-up"));
        }
    }
    // The opposite case: the right token but no cookie. The visitor is sent to sign in and the
    // confirmed undo is not carried out, as the empty queue below shows.
    auto signedOut = http.Post(pcPath(pc, "undo"), httplib::Params{{"job", job}, {"form", form}, {"confirm", "yes"}});
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->status, 303);
    EXPECT_EQ(signedOut->get_header_value("Location"), "/signin");
    EXPECT_FALSE(*store().waitingJob(pc));
}

TEST_F(SiteUndo, TheChartShowsTheHistoryAndKeepsTheAgentsTextsInsideTheSvg) {
    // Each piece tries another way out: ending the title and the SVG, opening a script, closing a
    // quoted attribute, and starting an element with an event handler.
    const std::string hostile = "</title></svg><script>alert(1)</script>\"><g onload=x>";
    // A copy is changed, because the other tests share kItems. The same text goes in by three
    // ways: the category's name, the PC's name and the job's detail.
    std::vector<Item> items = kItems;
    items[0].name = "Temp " + hostile;
    const std::int64_t pc = linkPc(hostile, items);
    auto job = site::startCleanup(store(), pc, {"temp"}, unixNow());
    ASSERT_TRUE(job);
    ASSERT_EQ(*store().finishJob(pc, job->id, unixNow(), true, 1024 * 1024, "detail " + hostile, true),
              site::JobOutcome::Done);
    signedIn();
    auto res = get(pcPath(pc));
    ASSERT_TRUE(res && res->status == 200);
    const std::string& body = res->body;
    // The search is kept to the chart's figure, so scripts or SVGs elsewhere on the page cannot
    // disturb the checks. If the figure is missing, both finds give npos and the asserts below
    // stop the test.
    const auto from = body.find("<figure class=\"chart\""), to = body.find("</figure>", from);
    ASSERT_NE(from, std::string::npos) << body;
    ASSERT_NE(to, std::string::npos);
    const std::string svg = body.substr(from, to - from);
    for (const std::string raw : {"<script", "</title></svg>", "<g onload", "\"><g"})
        EXPECT_FALSE(has(svg, raw)) << raw;
    EXPECT_TRUE(has(svg, "&lt;/title&gt;&lt;/svg&gt;&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;g onload=x&gt;"))
        << svg;
    // The ordinary word in front of the escaped text tells which of the three sources it came
    // from, so each is shown to be both present and escaped.
    EXPECT_TRUE(has(svg, "What &lt;/title&gt;")) << "the PC's name in the chart's title";
    EXPECT_TRUE(has(svg, "detail &lt;/title&gt;")) << "the job's detail in its bar";
    EXPECT_TRUE(has(svg, "Temp &lt;/title&gt;")) << "the category's name in its bar";
    auto count = [&](const std::string& part) {
        std::size_t n = 0;
        for (auto at = svg.find(part); at != std::string::npos; at = svg.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<svg class=\"chart-svg"), 2u) << "the line's panel and the bars'";
    EXPECT_EQ(count("</svg>"), 2u) << "each SVG ended once";
    EXPECT_EQ(body.find("</svg>", to), std::string::npos);
    // A dot for the check and a bar for the job, each focusable and named.
    EXPECT_TRUE(std::regex_search(svg, std::regex(R"re(<path class="dot mark" d="M600\.0 \d+\.\dh0" tabindex="0" role="img" aria-label="\d{4}-\d\d-\d\d \d\d:\d\d UTC: 2\.0 GB could be cleaned")re")))
        << svg;
    // The job finished just now, so its bar must start between 500 and 599.9, to the left of the
    // newest check's dot at 600.0. Its 1024 * 1024 bytes read as 1.0 MB.
    EXPECT_TRUE(std::regex_search(svg, std::regex(R"re(<rect class="freed mark" x="5\d\d\.\d" y="\d+\.\d" width="\d+\.\d" height="\d+\.\d" tabindex="0" role="img" aria-label="[^"]*: 1\.0 MB freed)re")))
        << svg;
    EXPECT_TRUE(has(body, "<span>5.0 GB</span><span>2.5 GB</span><span>0</span>")) << "the scale: 2.0 GB found, rounded up";
    EXPECT_TRUE(has(body, "<span>1.0 MB</span><span>0</span>")) << "the bars' own scale";
}

// The page as rendered for figures at the edges: every place drawn is a
// finite number inside its panel, and each scale names round figures.
TEST_F(SiteUndo, TheChartOfZeroTinyHugeOrEqualFiguresRendersEveryPlaceInsideItsPanel) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const std::int64_t now = unixNow(), day = 24 * 3600;
    // An empty `freedScale` means that no clean-up freed anything, and the chart must then say so
    // in words instead of drawing a scale.
    struct Case {
        std::string name;
        std::int64_t found, freed;                // the PC's own check, and a job's result
        std::vector<site::HistoryEvent> before;  // made-up points older than those
        std::string foundScale, freedScale;
    };
    // The scales show how the top is chosen: nothing found still gets 1.0 KB with 512 B at the
    // middle, one byte gets 10 B and 5 B, and equal points get a scale from zero up. The largest
    // value is its own top, as it cannot be rounded up without overflowing.
    const std::vector<Case> cases = {
        {"nothing at all", 0, 0, {}, "<span>1.0 KB</span><span>512 B</span><span>0</span>", ""},
        {"a byte", 1, 1, {}, "<span>10 B</span><span>5 B</span><span>0</span>", "<span>10 B</span><span>0</span>"},
        {"a flat line", 5LL << 30, 0, {{now - 3 * day, 5LL << 30, 0}, {now - 2 * day, 5LL << 30, 0}},
         "<span>5.0 GB</span><span>2.5 GB</span><span>0</span>", ""},
        {"the largest sums", std::int64_t{1} << 53, 1, {{now - 2 * day, kMost, kMost}},
         "<span>" + fmtBytes(kMost) + "</span>", "<span>" + fmtBytes(kMost) + "</span><span>0</span>"},
    };
    signedIn();
    for (const auto& c : cases) {
        // Each case gets a PC and token of its own, so the history of one case cannot reach the
        // chart of the next.
        const std::int64_t pc =
            linkPc(c.name, {{"temp", "Temporary files", "safe", c.found, 1, "", false}}, "svl_" + c.name);
        // With nothing freed no job is made at all, so the bar count below stays at zero for the
        // PC's own part.
        if (c.freed > 0) cleanedUp(pc, false, c.freed);
        ASSERT_FALSE(store().addOlderHistory(pc, c.before));
        auto res = get(pcPath(pc));
        ASSERT_TRUE(res && res->status == 200) << c.name;
        const auto from = res->body.find("<figure class=\"chart\""), to = res->body.find("</figure>", from);
        ASSERT_NE(to, std::string::npos) << c.name;
        const std::string fig = res->body.substr(from, to - from);
        // A division by zero while scaling would be printed as one of these words. The PC's name
        // is drawn in the chart too, so a new case's name must not contain them.
        for (const std::string bad : {"nan", "inf", "NaN"}) EXPECT_FALSE(has(fig, bad)) << c.name << ": " << bad;
        EXPECT_TRUE(has(fig, c.foundScale)) << c.name << fig;
        if (c.freedScale.empty()) EXPECT_TRUE(has(fig, "No clean-up freed anything in this time.")) << c.name;
        else EXPECT_TRUE(has(fig, c.freedScale)) << c.name << fig;
        // Each panel's places: the dots' and line's in the line's panel, the bars' in their own.
        const std::regex dot(R"re(d="M(-?[\d.]+) (-?[\d.]+)h0")re"), bar(R"re(<rect class="freed mark" x="([^"]+)" y="([^"]+)" width="([^"]+)" height="([^"]+)")re");
        int dots = 0, bars = 0;
        for (auto it = std::sregex_iterator(fig.begin(), fig.end(), dot); it != std::sregex_iterator(); ++it, ++dots) {
            const double x = std::stod((*it)[1]), y = std::stod((*it)[2]);
            EXPECT_TRUE(x >= 0 && x <= site::kChartWidth && y >= 0 && y <= site::kFoundHeight) << c.name << ": " << it->str();
        }
        for (auto it = std::sregex_iterator(fig.begin(), fig.end(), bar); it != std::sregex_iterator(); ++it, ++bars) {
            const double x = std::stod((*it)[1]), y = std::stod((*it)[2]), w = std::stod((*it)[3]), h = std::stod((*it)[4]);
            // A bar is at least 3 high, so even one byte beside the largest sum stays visible.
            // Places are printed rounded, so the bottom edge may pass the panel by a hair; the
            // 0.05 allows for that.
            EXPECT_TRUE(x >= 0 && x + w <= site::kChartWidth && h >= 3 && y >= 0 && y + h <= site::kFreedHeight + 0.05)
                << c.name << ": " << it->str();
        }
        // One dot for each made-up point and one for the check linkPc() brings: three for the flat
        // line, two for the largest sums.
        EXPECT_EQ(dots, static_cast<int>(c.before.size()) + 1) << c.name;
        // The largest sums expect two bars, one for the PC's own byte and one for the older point;
        // the flat line expects none.
        int freed = c.freed > 0;
        for (const auto& e : c.before) freed += e.freedBytes > 0;
        EXPECT_EQ(bars, freed) << c.name << ": no bar for nothing freed";
    }
}

TEST_F(SiteUndo, TheHomePageGivesTheFleetsMonth) {
    const std::int64_t desk = linkPc("Desk");
    linkPc("Laptop", {{"temp", "Temporary files", "safe", 1024 * 1024, 1, "", false}}, "svl_laptop");
    // The only job that freed anything, so the month's freed figure has to be exactly its 5.0 MB.
    cleanedUp(desk, false, 5 * 1024 * 1024);
    signedIn();
    // The two smaller finds add 4.5 MB, about 0.004 GB, so the fleet's total still reads 2.0 GB.
    auto home = get("/");
    ASSERT_TRUE(home && home->status == 200);
    // Desk's 2.0 GB and 3.5 MB, and Laptop's 1.0 MB.
    EXPECT_TRUE(has(home->body, "This month: <b>2.0 GB</b> could be cleaned at the latest checks · <b>5.0 MB</b> freed"))
        << home->body;
}

}  // namespace
}  // namespace sorvel::test
