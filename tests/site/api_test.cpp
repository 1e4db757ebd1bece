// The agent's API against a real site on loopback, spoken as the agent
// speaks it: pairing and its refusals, the token guard, every body's types
// and limits, jobs of other PCs, the release, and a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <latch>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "cleanup/records.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "core/version.h"
#include "platform/platform.h"
#include "server/endpoints.h"
#include "site/actions.h"
#include "site/api/bodies.h"
#include "site/pages/undo.h"
#include "site/rule_set.h"
#include "site/secrets.h"
#include "site/store/db.h"
#include "site/store/store.h"
#include "site/web_server.h"
#include "tests/site/site_fixture.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"

namespace sorvel::test {
namespace {

using namespace std::chrono_literals;

// The refusal tests compare these texts whole with the "error" member of an answer, so a reworded
// message on the site has to be changed here as well.
constexpr const char* kNotLinked = "This PC is not linked to the website. Connect it again with a new code.";
constexpr const char* kUnknownCode = "That code is not known.";
constexpr const char* kExpiredCode = "That code has expired. Get a new one on the website.";
constexpr const char* kUsedCode = "That code has already been used. Get a new one on the website.";
constexpr const char* kTooMany = "Too many wrong codes from this address. Wait a minute and try again.";
constexpr const char* kUnknownJob = "That job is not known.";
// Only a fragment of the site's message, looked for with find. The upper figure is 2^53.
constexpr const char* kOutOfRange = "outside 0 to 9007199254740992";
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// SetUp saves this set before each fixture test. Two tests compare the served body with it byte
// for byte, so even the line breaks and indentation inside the raw string count. The ids "temp"
// and "logs" are the ones the clean-ups in these tests name.
const std::string kRules = R"({"version":"t1","neverTouch":["/home/x/Documents"],"system":[
  {"id":"temp","name":"Temporary files","tier":"safe","paths":["/tmp/x"],"why":"Left behind"},
  {"id":"logs","name":"Old logs","tier":"backup","paths":["/var/log/x"]}]})";

// Makes an owned string from an endpoint constant, so that job ids and suffixes can be joined to
// it with +.
std::string path(std::string_view p) { return std::string(p); }

// The "error" member of an answer; empty when there is none.
std::string errorOf(const httplib::Result& res) {
    // A lost connection gives a text of its own rather than "". It would therefore pass a check
    // that the error is not empty, which is why the tests assert the result itself before they
    // look at the error.
    if (!res) return "(no answer)";
    auto v = json::parse(res->body);
    // A body that is not JSON, is not an object, or has an "error" that is not text all count as
    // no error text: {"error":5} gives "".
    if (!v || !v->is_object() || !v->contains("error") || !(*v)["error"].is_string()) return "";
    return (*v)["error"].get<std::string>();
}

// Built through the JSON writer rather than by joining strings, so a name with quotes or markup in
// it still makes a valid body. The version is fixed, and the first pairing test reads it back from
// the store.
std::string pairBody(const std::string& code, const std::string& name = "DESK") {
    return json::dump(json::table({{"code", code}, {"name", name}, {"client", json::table({{"version", "1.3.0"}})}}));
}

// The items go through the record's own encoder, so the body has the right shape by construction.
// Tests that need a wrong shape write their JSON by hand instead.
std::string scanBody(const std::string& label, const std::vector<Item>& items) {
    return json::dump(json::table({{"label", label}, {"items", json::toValue(items)}}));
}

// GoogleTest builds a new fixture object for each test, so every test has its own running site and
// its own clock. Requests go over loopback like an agent's, while store() reaches the same site's
// data directly. That lets a test check what was really kept and not just what was answered.
class SiteAgentApi : public ::testing::Test {
protected:
    // The store's setters answer an error or nothing, so success is the false case. The same
    // reading applies wherever ASSERT_FALSE wraps a store or decode call below.
    void SetUp() override { ASSERT_FALSE(store().setRules(kRules)); }

    site::Store& store() { return site->store(); }

    // A new client for each request, so threads that call get() or post() at once never share one.
    // The 20 seconds leave room for the test that holds up writes while it makes five reads with a
    // read timeout of 2 seconds each.
    httplib::Client client() {
        httplib::Client c(site->origin());
        c.set_read_timeout(20, 0);
        c.set_write_timeout(20, 0);
        return c;
    }

    // An empty token sends no Authorization header at all, which is how post() and get() speak as
    // an unlinked agent. A header with an empty bearer is a different case, and the guard test
    // writes that one out itself.
    static httplib::Headers bearer(const std::string& token) {
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}};
    }

    httplib::Result get(const std::string& p, const std::string& token = "") { return client().Get(p, bearer(token)); }

    httplib::Result post(const std::string& p, const std::string& body, const std::string& token = "") {
        return client().Post(p, bearer(token), body, "application/json");
    }

    // Puts the code straight into the store, as no agent route issues one. It is stamped with
    // unixNow(), so moving the test clock ages it. A function that returns a value cannot use
    // ASSERT, so a failure is recorded and "" is returned.
    std::string newCode() {
        auto code = site::issueCode(store(), unixNow());
        EXPECT_TRUE(code);
        return code ? *code : "";
    }

    // Pairs as the agent does and answers the token.
    std::string pair(const std::string& name = "DESK") {
        // Each call uses up a fresh code, so it can be repeated to link several PCs. Without an
        // answer the decode is skipped, the failure is already recorded, and the token comes back
        // empty.
        auto res = post(path(kPairPath), pairBody(newCode(), name));
        EXPECT_TRUE(res && res->status == 200) << errorOf(res);
        PairReply reply;
        EXPECT_FALSE(res && json::decode(res->body, reply));
        return reply.token;
    }

    // Finds the PC as the site must, by the digest, because the token itself is not stored. The
    // outer check is for a failed lookup and the inner one for a token that no PC has. Either
    // records a failure and gives 0.
    std::int64_t pcOf(const std::string& token) {
        auto pc = store().pcByToken(site::digestOf(token));
        EXPECT_TRUE(pc && *pc);
        return pc && *pc ? (*pc)->id : 0;
    }

    std::size_t linkedPcs() { return store().pcs()->size(); }

    // Declared before the site on purpose: members are built in this order and destroyed in
    // reverse, so the test clock is in place before the site starts and outlives it.
    TestClock clock;
    std::unique_ptr<RunningSite> site = std::make_unique<RunningSite>();
};

TEST_F(SiteAgentApi, PairingGivesATokenKeptOnlyAsItsDigest) {
    const std::string code = newCode();
    // Typed as a person reads it out: lower case, a dash, a space.
    std::string typed = site::showCode(code);
    // tolower is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto res = post(path(kPairPath), pairBody(" " + typed, "Bob's PC"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    PairReply reply;
    ASSERT_FALSE(json::decode(res->body, reply));
    // rfind with position 0 can match only at the very start, so this is a starts-with test. What
    // follows the prefix is 64 characters, and the search of the database file further down looks
    // for those by themselves too.
    EXPECT_EQ(reply.token.rfind(std::string(kTokenPrefix), 0), 0u) << reply.token;
    EXPECT_EQ(reply.token.size(), kTokenPrefix.size() + 64);

    auto pc = store().pcByToken(site::digestOf(reply.token));
    ASSERT_TRUE(pc && *pc);
    EXPECT_EQ((*pc)->name, "Bob's PC");
    EXPECT_EQ((*pc)->clientVersion, "1.3.0");

    auto plan = get(path(kPlanPath), reply.token);
    ASSERT_TRUE(plan);
    // Comparing the whole body pins the key order as well as what a newly linked PC starts with:
    // prepare mode, seven days, no scan yet and no backup folder.
    EXPECT_EQ(plan->body, R"({"mode":"prepare","intervalDays":7,"lastScan":0,"backupDir":""})");

    site->stop();  // the database file as it rests
    const std::string db = readText(site::databasePath(site->dataDir()));
    // The token is searched for whole and then without its prefix, so storing the secret part
    // alone would be caught as well. The code is searched for in the form it was issued in.
    EXPECT_EQ(db.find(reply.token), std::string::npos);
    EXPECT_EQ(db.find(reply.token.substr(kTokenPrefix.size())), std::string::npos);
    EXPECT_EQ(db.find(code), std::string::npos);
}

TEST_F(SiteAgentApi, WrongExpiredAndUsedCodesAreRefusedInPlainWords) {
    const std::string used = newCode();
    ASSERT_EQ(post(path(kPairPath), pairBody(used))->status, 200);
    const std::string expired = newCode();
    // One second past the lifetime. The used code was issued before this step too, so by now it is
    // both used and out of date, and its case below shows that "already used" is the answer that
    // wins.
    clock.advance(std::chrono::seconds(site::kCodeLifetimeSeconds + 1));
    const std::string fresh = newCode();
    ASSERT_EQ(linkedPcs(), 1u);

    struct Case {
        const char* what;
        std::string body;
        const char* error;
    };
    // Exactly five refusals, which is what one address may have in a minute. A sixth case added
    // here would be answered with the wait message instead of its own error.
    const Case cases[] = {
        {"a wrong code", pairBody("ABCDEFGH"), kUnknownCode},
        {"an empty code", pairBody(""), kUnknownCode},
        {"no code at all", "{}", kUnknownCode},
        {"an expired code", pairBody(expired), kExpiredCode},
        {"a used code", pairBody(used), kUsedCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(path(kPairPath), c.body);
        ASSERT_TRUE(res);
        EXPECT_GE(res->status, 400);
        EXPECT_LT(res->status, 500);
        EXPECT_EQ(errorOf(res), c.error) << res->body;
    }
    // Still the one PC linked with the used code at the start; no refusal added another.
    EXPECT_EQ(linkedPcs(), 1u);
    // Five wrong tries: the address waits its minute; the fresh code was
    // never touched by the refusals.
    EXPECT_EQ(post(path(kPairPath), pairBody(fresh))->status, 429);
    clock.advance(60s);
    EXPECT_EQ(post(path(kPairPath), pairBody(fresh))->status, 200);
}

TEST_F(SiteAgentApi, FiveWrongCodesAMinuteThenTheAddressWaits) {
    const std::string right = newCode();
    // Five different codes, so what is counted is the address and not tries at one code. The fifth
    // is still answered 404 as a wrong code; the block shows from the next request on.
    for (int i = 0; i < 5; ++i) {
        auto res = post(path(kPairPath), pairBody("WRONGCD" + std::to_string(i)));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    // Even the right code waits, so a guesser learns nothing from it.
    auto blocked = post(path(kPairPath), pairBody(right));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 429);
    EXPECT_EQ(errorOf(blocked), kTooMany);
    EXPECT_EQ(linkedPcs(), 0u);

    // The edge of the wait: 59 seconds on, the address is still blocked, and at 60 it is free. The
    // right code was also turned away at 0 and at 59 seconds, so tries made during the wait do not
    // lengthen it.
    clock.advance(59s);
    EXPECT_EQ(post(path(kPairPath), pairBody(right))->status, 429);
    clock.advance(1s);
    auto later = post(path(kPairPath), pairBody(right));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200) << later->body;
    EXPECT_EQ(linkedPcs(), 1u);
}

TEST_F(SiteAgentApi, RightCodesDoNotCountAgainstTheAddress) {
    // Eight pairings without moving the clock, more than the five wrong tries allowed, so counting
    // successes would block the sixth.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(pair("pc" + std::to_string(i)).empty());
    EXPECT_EQ(linkedPcs(), 8u);
}

TEST_F(SiteAgentApi, AnOfficeLinkingItsPcsAtOnceFromOneAddressIsNotTakenForAGuesser) {
    // More than twice the five wrong codes an address may send, so any counting of requests that
    // are merely in flight would show as a 429.
    constexpr int kPcs = 12;
    std::vector<std::string> codes;
    for (int i = 0; i < kPcs; ++i) codes.push_back(newCode());
    // Holds each thread until all twelve have arrived, so the pairings overlap instead of running
    // one after another.
    std::latch start(kPcs);
    std::atomic<int> linked{0};
    std::vector<std::thread> agents;
    for (int i = 0; i < kPcs; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference, which holds because every thread is joined before those
        // variables go out of scope.
        agents.emplace_back([&, i] {
            httplib::Client own("127.0.0.1", site->port());
            start.arrive_and_wait();
            auto res = own.Post(std::string(kPairPath), pairBody(codes[i]), "application/json");
            if (res && res->status == 200) ++linked;
            else ADD_FAILURE() << (res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error()));
        });
    }
    for (auto& a : agents) a.join();
    EXPECT_EQ(linked, kPcs);
    EXPECT_EQ(linkedPcs(), static_cast<std::size_t>(kPcs));
}

// One code must link one PC even when two requests arrive together. Each outcome has its own
// counter, so the loser must get the proper 409 with the "already used" text; a server error or a
// lost answer would leave that count at 0.
TEST_F(SiteAgentApi, TwoAgentsRacingWithOneCodeLinkOnePc) {
    const std::string code = newCode();
    std::atomic<int> linked{0}, used{0};
    std::vector<std::thread> agents;
    for (int i = 0; i < 2; ++i) {
        agents.emplace_back([&] {
            auto res = post(path(kPairPath), pairBody(code));
            if (res && res->status == 200) ++linked;
            if (res && res->status == 409 && errorOf(res) == kUsedCode) ++used;
        });
    }
    for (auto& a : agents) a.join();
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(linkedPcs(), 1u);
}

TEST_F(SiteAgentApi, EveryPcRouteRefusesAMissingWrongOrRevokedToken) {
    const std::string token = pair();
    const std::string revoked = pair("old");
    // The id is taken while the token still leads to its PC. The row can still be read by id after
    // the unlinking, and the last two checks of the test depend on that.
    const std::int64_t revokedPc = pcOf(revoked);
    ASSERT_TRUE(*store().unlinkPc(revokedPc));
    auto job = site::startCleanup(store(), pcOf(token), {"temp"}, unixNow());
    ASSERT_TRUE(job);

    struct Route {
        const char* method;
        std::string path, body;
    };
    // The routes a linked PC uses. The result route names a real waiting job, so the right token
    // can get 200 there. A second result for a finished job is answered 409, so that 200 also
    // shows that none of the refused calls had finished it.
    const Route routes[] = {
        {"GET", path(kRulesPath), ""},
        {"GET", path(kPlanPath), ""},
        {"POST", path(kPlanPath), R"({"mode":"off","days":3})"},
        {"POST", path(kScanPath), scanBody("X", {})},
        {"GET", path(kJobPath), ""},
        {"POST", path(kJobResultPrefix) + job->id + path(kJobResultSuffix), R"({"ok":true,"freedBytes":1})"},
        {"POST", path(kUndonePath), R"({"jobs":[]})"},
    };
    // Each caller fails for one reason. The made-up token has the right prefix and length but
    // belongs to no PC, the shortened one lacks a single character, and the last two carry the
    // real token in a place or scheme that does not count. All must get the same 401 and text.
    const std::pair<const char*, httplib::Headers> callers[] = {
        {"no token", {}},
        {"a made-up token", bearer(std::string(kTokenPrefix) + std::string(64, 'a'))},
        {"a token cut short", bearer(token.substr(0, token.size() - 1))},
        {"an unlinked PC's token", bearer(revoked)},
        {"another scheme", {{"Authorization", "Basic " + token}}},
        {"an empty bearer", {{"Authorization", "Bearer "}}},
        {"the token in a cookie", {{"Cookie", "token=" + token}}},
    };
    for (const auto& r : routes) {
        for (const auto& [who, headers] : callers) {
            SCOPED_TRACE(std::string(r.method) + " " + r.path + " with " + who);
            auto res = std::string(r.method) == "GET" ? client().Get(r.path, headers)
                                                      : client().Post(r.path, headers, r.body, "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401);
            EXPECT_EQ(errorOf(res), kNotLinked);
        }
        // The right token passes the same guard, the scheme in any case.
        const httplib::Headers right = {{"Authorization", "bearer " + token}};
        auto ok = std::string(r.method) == "GET" ? client().Get(r.path, right)
                                                 : client().Post(r.path, right, r.body, "application/json");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << r.path << ": " << ok->body;
    }
    // Nothing the refused calls sent was kept.
    EXPECT_EQ(*store().latestTotals(revokedPc), std::nullopt);
    EXPECT_EQ((*store().pc(revokedPc))->planMode, "prepare");
}

TEST_F(SiteAgentApi, ABodyOfTheWrongShapeIsRefusedWithTheFieldAndNothingIsKept) {
    const std::string token = pair();
    const std::int64_t pc = pcOf(token);
    auto job = site::startCleanup(store(), pc, {"temp"}, unixNow());
    ASSERT_TRUE(job);
    const std::string result = path(kJobResultPrefix) + job->id + path(kJobResultSuffix);
    // Two things follow from this code being real: the pairings below are refused for their shape
    // alone, and the last line of the test can show that those refusals did not use it up.
    const std::string code = newCode();

    struct Case {
        std::string path, body;
        const char* says;  // a part of the error
        bool withToken = true;
    };
    // A wrong type must be answered with the name of the field in quotes. For a nested object that
    // is the inner field: a client version of 1 names "version", not "client". Numbers must be
    // whole and fit the record, so 1.5, 1e30 and a twenty-digit figure are refused like text is.
    // Bodies that cannot be parsed have no field to name and say "invalid JSON".
    const Case cases[] = {
        {path(kPairPath), R"({"code":12345678})", "\"code\"", false},
        {path(kPairPath), R"({"code":")" + code + R"(","name":["x"]})", "\"name\"", false},
        {path(kPairPath), R"({"code":")" + code + R"(","client":"1.3.0"})", "\"client\"", false},
        {path(kPairPath), R"({"code":")" + code + R"(","client":{"version":1}})", "\"version\"", false},
        {path(kPairPath), R"(["code"])", "should be an object", false},
        {path(kScanPath), R"({"label":1,"items":[]})", "\"label\""},
        {path(kScanPath), R"({"label":"x","items":{}})", "\"items\""},
        {path(kScanPath), R"({"items":[{"id":"temp","bytes":"5"}]})", "\"bytes\""},
        {path(kScanPath), R"({"items":[{"id":"temp","count":1.5}]})", "\"count\""},
        {path(kScanPath), R"({"items":[{"id":"temp","bytes":1e30}]})", "\"bytes\""},
        {path(kScanPath), R"({"items":[{"id":"temp","bytes":99999999999999999999}]})", "\"bytes\""},
        {path(kScanPath), R"({"items":[{"id":7}]})", "\"id\""},
        {path(kScanPath), R"({"items":[{"id":"temp","admin":"no"}]})", "\"admin\""},
        {path(kScanPath), R"({"items":["temp"]})", "\"items\""},
        {result, R"({"ok":"true","freedBytes":1})", "\"ok\""},
        {result, R"({"ok":true,"freedBytes":"1"})", "\"freedBytes\""},
        {result, R"({"ok":true,"freedBytes":1,"detail":5})", "\"detail\""},
        {path(kPlanPath), R"({"mode":1,"days":7})", "\"mode\""},
        {path(kPlanPath), R"({"mode":"off","days":"7"})", "\"days\""},
        {path(kPlanPath), R"({"mode":"off","days":7.5})", "\"days\""},
        {path(kClientLogPath), R"({"trigger":1})", "\"trigger\""},
        {path(kClientLogPath), R"({"trigger":"x","lines":"a"})", "\"lines\""},
        {path(kClientLogPath), R"({"trigger":"x","lines":[1]})", "\"lines\""},
        {path(kClientLogPath), R"({"trigger":"x","admin":"yes"})", "\"admin\""},
        {path(kClientLogPath), R"({"trigger":"x","os":{}})", "\"os\""},
        // Not JSON at all, in the ways a broken or hostile client sends it.
        {path(kScanPath), "", "invalid JSON"},
        {path(kScanPath), R"({"label":"x",)", "invalid JSON"},
        {path(kScanPath), std::string("{\"label\":\"a\0b\"}", 15), "invalid JSON"},
        {path(kScanPath), "{\"label\":\"\xC3\x28\"}", "invalid JSON"},
        {path(kScanPath), std::string(5000, '[') + std::string(5000, ']'), "invalid JSON"},
        {path(kClientLogPath), "{\"trigger\":\"\xFF\"}", "invalid JSON"},
        {path(kPairPath), "null null", "invalid JSON", false},
    };
    // Some bodies need care when edited. The one with a zero byte gives its length, 15, because
    // the string would otherwise end at that byte. \xC3\x28 is broken UTF-8, since \xC3 must be
    // followed by a continuation byte, and \xFF cannot occur in UTF-8 at all.
    for (const auto& c : cases) {
        // The body is cut to 80 characters because the nested-brackets case alone is 10000 long.
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
        auto res = post(c.path, c.body, c.withToken ? token : "");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(errorOf(res).find(c.says), std::string::npos) << res->body;
    }
    EXPECT_EQ(linkedPcs(), 1u);
    EXPECT_EQ(*store().latestTotals(pc), std::nullopt);
    // The job must still be waiting with an empty detail: a result whose "ok" was fine but whose
    // "detail" had the wrong type must not have been stored in part.
    auto still = store().waitingJob(pc);
    ASSERT_TRUE(still && *still);
    EXPECT_EQ((*still)->detail, "");
    EXPECT_EQ((*store().pc(pc))->planMode, "prepare");
    // Reports are looked for under the PC and under no PC, so one stored without its owner would
    // be found too.
    EXPECT_TRUE(store().reports(pc, 10)->empty());
    EXPECT_TRUE(store().reports(std::nullopt, 10)->empty());
    // The code named in the refused pairings is still good.
    EXPECT_EQ(post(path(kPairPath), pairBody(code))->status, 200);
}

TEST_F(SiteAgentApi, ThePlanTakesThreeModesAndOneToNinetyDays) {
    const std::string token = pair();
    struct Case {
        std::string body;
        const char* mode;  // kept afterwards; nullptr: refused, the plan unchanged
        int days;
    };
    // 4294967303 is 2^32 + 7, so cutting it to 32 bits would turn it into a valid 7; the range has
    // to be checked before any narrowing. Keys are matched in any case, as "Mode" and "DAYS" show,
    // but the mode's value is not: "OFF" is refused.
    const Case cases[] = {
        {R"({"mode":"weekly","days":7})", nullptr, 0}, {R"({"mode":"","days":7})", nullptr, 0},
        {R"({"mode":"OFF","days":7})", nullptr, 0},    {R"({"days":7})", nullptr, 0},
        {R"({"mode":"auto","days":0})", nullptr, 0},   {R"({"mode":"auto","days":91})", nullptr, 0},
        {R"({"mode":"auto","days":-1})", nullptr, 0},  {R"({"mode":"auto","days":"7"})", nullptr, 0},
        {R"({"mode":"auto"})", nullptr, 0},            {R"({"mode":"auto","days":4294967303})", nullptr, 0},
        {R"({"mode":"off","days":1})", "off", 1},      {R"({"mode":"auto","days":90})", "auto", 90},
        {R"({"Mode":"prepare","DAYS":30})", "prepare", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Read anew for each case, because an accepted plan stays in force for the cases after it.
        // A refused one has to leave exactly this behind.
        Plan before;
        ASSERT_FALSE(json::decode(get(path(kPlanPath), token)->body, before));
        auto res = post(path(kPlanPath), c.body, token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.mode ? 200 : 400) << res->body;
        if (!c.mode) {
            EXPECT_FALSE(errorOf(res).empty());
        }
        Plan after;
        ASSERT_FALSE(json::decode(get(path(kPlanPath), token)->body, after));
        EXPECT_EQ(after.mode, c.mode ? c.mode : before.mode);
        EXPECT_EQ(after.intervalDays, c.mode ? c.days : before.intervalDays);
    }
}

TEST_F(SiteAgentApi, TotalsAreKeptAsTheRecordAndNameThePc) {
    const std::string token = pair("DESK");
    const std::int64_t pc = pcOf(token);
    // Moves away from the time of pairing, so the scan time checked below cannot be the time the
    // PC was linked.
    clock.advance(100s);
    const std::int64_t at = unixNow();
    // Keys the record lacks are dropped; the record's own come in its order.
    auto res = post(path(kScanPath),
                     R"({"label":"DESK-2","items":[{"WHY":"<b>old</b>","id":"temp","bytes":5,"count":2,"extra":1}]})",
                     token);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto totals = store().latestTotals(pc);
    ASSERT_TRUE(totals && *totals);
    // "WHY" was sent first and in capitals, yet it lands in its usual place under its usual name.
    // Fields that were not sent are written with their empty values, "extra" is gone, and the
    // markup is stored as it came, not escaped.
    EXPECT_EQ((*totals)->itemsJson,
              R"([{"id":"temp","name":"","tier":"","bytes":5,"count":2,"why":"<b>old</b>","admin":false}])");
    EXPECT_EQ((*totals)->at, at);
    EXPECT_EQ((*store().pc(pc))->name, "DESK-2");
    Plan plan;
    ASSERT_FALSE(json::decode(get(path(kPlanPath), token)->body, plan));
    EXPECT_EQ(plan.lastScan, at);

    // An empty label keeps the name; a thousand categories are fine.
    std::vector<Item> many(1000, Item{"c", "n", "safe", 1, 1, "", false});
    ASSERT_EQ(post(path(kScanPath), scanBody("", many), token)->status, 200);
    EXPECT_EQ((*store().pc(pc))->name, "DESK-2");

    struct Case {
        const char* what;
        std::vector<Item> items;
        std::string label;
        const char* says;
    };
    // One more than the thousand that was just accepted.
    std::vector<Item> tooMany(1001, Item{"c", "n", "safe", 1, 1, "", false});
    // The figures are tried just past both ends, at -1 and at the limit plus 1, and at the largest
    // 64-bit value. In the empty id case the first item is valid and the error says "Category 2",
    // so the message counts from 1.
    const Case refused[] = {
        {"negative bytes", {{"temp", "", "", -1, 0, "", false}}, "", kOutOfRange},
        {"a negative count", {{"temp", "", "", 0, -5, "", false}}, "", kOutOfRange},
        {"bytes past the figures' limit", {{"temp", "", "", site::kMaxFigure + 1, 0, "", false}}, "", kOutOfRange},
        {"a count past it", {{"temp", "", "", 0, site::kMaxFigure + 1, "", false}}, "", kOutOfRange},
        {"the largest bytes of all", {{"temp", "", "", kInt64Max, 0, "", false}}, "", kOutOfRange},
        {"an empty id", {{"temp", "", "", 0, 0, "", false}, {"", "", "", 0, 0, "", false}}, "", "Category 2"},
        {"too many", tooMany, "", "at most 1000"},
        {"a long label", {}, std::string(300, 'x'), "\"label\""},
    };
    // The record of the thousand categories accepted above. Each refused post must leave it as it
    // is, so a list may not be stored up to its first bad item.
    const std::string kept = (*store().latestTotals(pc))->itemsJson;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = post(path(kScanPath), scanBody(c.label, c.items), token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_NE(errorOf(r).find(c.says), std::string::npos) << r->body;
    }
    EXPECT_EQ((*store().latestTotals(pc))->itemsJson, kept);
}

TEST_F(SiteAgentApi, TheJobComesWithItsIdItemsAndBackupFolder) {
    const std::string token = pair();
    const std::int64_t pc = pcOf(token);
    auto none = get(path(kJobPath), token);
    ASSERT_TRUE(none);
    // With nothing to do the answer still has both members, with an explicit null for the job, and
    // the names are capitalised on the wire.
    EXPECT_EQ(none->body, R"({"Job":null,"Policy":{"BackupDir":""}})");

    ASSERT_FALSE(site::setBackupFolder(store(), pc, "D:\\Backups"));
    auto job = site::startCleanup(store(), pc, {"temp", "logs"}, unixNow());
    ASSERT_TRUE(job);
    auto res = get(path(kJobPath), token);
    ASSERT_TRUE(res);
    JobReply reply;
    ASSERT_FALSE(json::decode(res->body, reply));
    ASSERT_TRUE(reply.job);
    EXPECT_EQ(reply.job->id, job->id);
    // Compared as a list, so the order in which the clean-up named its items must hold.
    EXPECT_EQ(reply.job->itemIds, (std::vector<std::string>{"temp", "logs"}));
    EXPECT_EQ(reply.policy.backupDir, "D:\\Backups");

    const std::string result = path(kJobResultPrefix) + job->id + path(kJobResultSuffix);
    auto done = post(result, R"({"ok":true,"freedBytes":4096,"detail":"temp removed 2 of 2; logs nothing to remove"})",
                     token);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    auto row = (*store().jobs(pc, 1))[0];
    EXPECT_EQ(row.state, site::JobState::Done);
    EXPECT_EQ(row.freedBytes, 4096);
    EXPECT_EQ(row.detail, "temp removed 2 of 2; logs nothing to remove");
    // reply still holds the job decoded earlier, so this also needs the null in the new answer to
    // clear it.
    EXPECT_FALSE(json::decode(get(path(kJobPath), token)->body, reply));
    EXPECT_FALSE(reply.job);

    // A job takes one result. The repeat is a conflict, 409, and not the 404 of an unknown job,
    // and the first result stays as stored.
    auto again = post(result, R"({"ok":true,"freedBytes":1,"detail":"again"})", token);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    EXPECT_FALSE(errorOf(again).empty());
    EXPECT_EQ((*store().jobs(pc, 1))[0].detail, "temp removed 2 of 2; logs nothing to remove");
}

TEST_F(SiteAgentApi, AJobOfAnotherPcIsNotKnownAndNothingIsStored) {
    const std::string mine = pair("mine"), theirs = pair("theirs");
    auto job = site::startCleanup(store(), pcOf(theirs), {"temp"}, unixNow());
    ASSERT_TRUE(job);
    const std::string body = R"({"ok":true,"freedBytes":999,"detail":"stolen"})";
    // Another PC's real job comes first and must get the same answer as an id that does not exist,
    // so the caller cannot learn that the job is there. The others are an empty id, the real id
    // with one character too many, and SQL text.
    const std::string ids[] = {job->id, "no-such-job", "", job->id + "x", "' OR 1=1 --"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto res = post(path(kJobResultPrefix) + id + path(kJobResultSuffix), body, mine);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_FALSE(errorOf(res).empty());
        if (id != "' OR 1=1 --") {
            EXPECT_EQ(errorOf(res), kUnknownJob);
        }
    }
    // The other PC's job must still be waiting with no detail and no bytes, and the caller must
    // have gained no job of its own.
    auto waiting = store().waitingJob(pcOf(theirs));
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->detail, "");
    EXPECT_EQ((*waiting)->freedBytes, 0);
    EXPECT_TRUE(store().jobs(pcOf(mine), 10)->empty());
    // A negative total is refused even for one's own job.
    auto own = post(path(kJobResultPrefix) + job->id + path(kJobResultSuffix), R"({"ok":true,"freedBytes":-1})", theirs);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 400);
    EXPECT_TRUE(*store().waitingJob(pcOf(theirs)));
}

// Every figure has a stated limit, 2^53 (exact in JavaScript), and what an
// agent may send at that limit adds up without wrapping: two results of the
// most bytes in one hour, a thousand categories of the most bytes each.
TEST_F(SiteAgentApi, FiguresAreBoundedAndTheLargestAllowedAddUpWithoutWrapping) {
    const std::string token = pair();
    const std::int64_t pc = pcOf(token);
    // Left without its closing brace. finish() appends the figure as text and then the brace, so
    // figures that no 64-bit integer can hold can be sent too.
    const std::string result = R"({"ok":true,"freedBytes":)";
    // Starts a new clean-up on each call and posts its result, since a job takes only one. The
    // answer is returned unchecked, because some callers expect a refusal.
    auto finish = [&](const std::string& freed) {
        auto job = site::startCleanup(store(), pc, {"temp"}, unixNow());
        EXPECT_TRUE(job);
        return post(path(kJobResultPrefix) + job->id + path(kJobResultSuffix), result + freed + "}", token);
    };
    struct Case {
        const char* freed;
        int status;
        const char* says;  // in the error
    };
    // The first three fit a 64-bit integer and are refused by the range, with the full sentence.
    // 9223372036854775808 is 2^63, one past the largest such integer, and 1e300 is far beyond it;
    // for those two only the field's name is checked.
    const Case refused[] = {
        {"-1", 400, "\"freedBytes\" must be 0 to 9007199254740992."},
        {"9007199254740993", 400, "\"freedBytes\" must be 0 to 9007199254740992."},
        {"9223372036854775807", 400, "\"freedBytes\" must be 0 to 9007199254740992."},
        {"9223372036854775808", 400, "freedBytes"},  // beyond int64: not a number the record holds
        {"1e300", 400, "freedBytes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.freed);
        auto res = finish(c.freed);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_NE(errorOf(res).find(c.says), std::string::npos) << res->body;
        auto waiting = store().waitingJob(pc);
        ASSERT_TRUE(waiting && *waiting) << "the job still waits";
        // The refused result left the job waiting, so it is closed here as failed with 0 bytes.
        // The next case then starts with no job waiting, and the history checked after the loop
        // stays at 0.
        ASSERT_EQ(*store().finishJob(pc, (*waiting)->id, unixNow(), false, 0, "cleared"), site::JobOutcome::Done);
    }
    EXPECT_EQ(store().history(pc)->back().freedBytes, 0) << "nothing refused was counted";

    const std::string most = std::to_string(site::kMaxFigure);
    // Both results fall in the same hour, so the history has to add them in one point: 2^53 twice
    // makes 2^54.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(finish(most)->status, 200) << "the limit itself is taken";
    std::vector<Item> full(site::kMaxItems, Item{"c", "n", "safe", site::kMaxFigure, site::kMaxFigure, "", false});
    ASSERT_EQ(post(path(kScanPath), scanBody("", full), token)->status, 200);

    const auto points = *store().history(pc);
    EXPECT_EQ(points.back().freedBytes, 2 * site::kMaxFigure);
    // With the thousand categories allowed, this is 9007199254740992000, just under the signed
    // 64-bit limit of about 9.22 * 10^18. At 1024 categories the sum would be 2^63 and no longer
    // fit, so the item limit and the figure limit must be changed together. The cast keeps the
    // product signed like the stored value.
    EXPECT_EQ(points.back().foundBytes, static_cast<std::int64_t>(site::kMaxItems) * site::kMaxFigure);
    auto month = store().fleetMonth(site::monthOf(unixNow()));
    ASSERT_TRUE(month);
    // The month's sum over all PCs equals this PC's own, because no other PC is linked in this
    // test.
    EXPECT_EQ(month->freedBytes, 2 * site::kMaxFigure);
    EXPECT_EQ(month->foundBytes, static_cast<std::int64_t>(site::kMaxItems) * site::kMaxFigure);
}

// The undos a PC made by itself: its own done clean-ups are marked, any
// other id is taken and ignored, so that the PC forgets it; a body of the
// wrong shape or naming more than a PC keeps is refused and marks nothing.
TEST_F(SiteAgentApi, UndosMadeOnThePcMarkOnlyItsOwnDoneCleanUps) {
    const std::string mine = pair("mine"), theirs = pair("theirs");
    const std::int64_t pc = pcOf(mine);
    // Runs a clean-up from start to a successful result marked undoable, and answers its job id.
    auto cleanUp = [&](const std::string& token) {
        auto job = site::startCleanup(store(), pcOf(token), {"temp"}, unixNow());
        EXPECT_TRUE(job);
        auto res = post(path(kJobResultPrefix) + job->id + path(kJobResultSuffix),
                        R"({"ok":true,"freedBytes":100,"detail":"temp removed 1 of 1","undoable":true})", token);
        EXPECT_TRUE(res && res->status == 200) << errorOf(res);
        return job->id;
    };
    const std::string first = cleanUp(mine), second = cleanUp(mine), others = cleanUp(theirs);
    auto waiting = site::startCleanup(store(), pc, {"temp"}, unixNow());
    ASSERT_TRUE(waiting);
    // Answers when a job was undone: 0 means not undone, while -1 means the job was not found or
    // could not be read, so a missing job cannot pass for one that is not undone. The returns
    // spell out std::int64_t because a lambda's return statements must all have one type.
    auto undoneAt = [&](std::int64_t of, const std::string& id) {
        auto rows = store().jobs(of, site::kJobsKept);
        if (!rows) return std::int64_t{-1};
        for (const auto& j : *rows)
            if (j.id == id) return j.undoneAt;
        return std::int64_t{-1};
    };

    // One id over the limit, and every one names a clean-up that could be marked. If the list were
    // worked through before its length was checked, the test of "second" after the loop would show
    // it.
    std::vector<std::string> tooMany(kMaxUndoneJobs + 1, second);
    struct Refused {
        const char* what;
        std::string body, error;
    };
    // An empty third member means that any error text will do; only the last case fixes the
    // wording, with both the limit and the number sent.
    const std::vector<Refused> refused = {
        {"not a list", json::dump(json::Value{{"jobs", second}}), ""},
        {"an id that is not text", R"({"jobs":[7]})", ""},
        {"more than a PC keeps", json::dump(json::Value{{"jobs", tooMany}}),
         "A post names at most " + std::to_string(kMaxUndoneJobs) + " clean-ups, not " +
             std::to_string(kMaxUndoneJobs + 1) + "."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        auto res = post(path(kUndonePath), r.body, mine);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_FALSE(errorOf(res).empty());
        if (!r.error.empty()) {
            EXPECT_EQ(errorOf(res), r.error);
        }
    }
    EXPECT_EQ(undoneAt(pc, second), 0) << "nothing marked";

    // One id that counts among four that do not: another PC's clean-up, a job still waiting, an
    // unknown id and SQL text. The post must succeed as a whole and still mark the first alone.
    const std::string news = json::dump(json::Value{{"jobs", {first, others, waiting->id, "no-such-job", "' OR 1=1 --"}}});
    auto res = post(path(kUndonePath), news, mine);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, R"({"ok":true})");
    EXPECT_EQ(undoneAt(pc, first), unixNow());
    EXPECT_EQ(undoneAt(pc, second), 0);
    EXPECT_EQ(undoneAt(pc, waiting->id), 0) << "not done yet";
    EXPECT_EQ(undoneAt(pcOf(theirs), others), 0) << "another PC's clean-up";
    // An undo reported by the PC counts for the site as well: starting a restore of the same
    // clean-up is refused as already undone.
    EXPECT_EQ(site::startRestore(store(), pc, first, unixNow())->text(),
              site::undoRefusalText(site::RestoreOutcome::AlreadyUndone));
}

TEST_F(SiteAgentApi, TheRulesAreTheSavedSetOrTheDefault) {
    const std::string token = pair();
    auto res = get(path(kRulesPath), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, kRules);
    // Saving an empty set goes back to the default one.
    ASSERT_FALSE(store().setRules(""));
    res = get(path(kRulesPath), token);
    ASSERT_TRUE(res);
    // This request does not name the agent's system in its User-Agent, and the default set comes
    // back whole. The next test covers the agents that do name it.
    EXPECT_EQ(res->body, site::defaultRuleSet());
    Rules rules;
    EXPECT_FALSE(json::decode(res->body, rules));
    EXPECT_FALSE(rules.system.empty());
}

TEST_F(SiteAgentApi, AnAgentGetsTheRulePathsOfItsOwnSystem) {
    const std::string token = pair();
    ASSERT_FALSE(store().setRules(""));  // the default set serves both systems
    for (const std::string system : {"linux", "windows"}) {
        httplib::Headers headers = bearer(token);
        // The system in brackets is what the site has to go by here; the token and the path are
        // the same for both rounds.
        headers.emplace("User-Agent", "Sorvel-Client/1.3.0 (" + system + ")");
        auto res = client().Get(path(kRulesPath), headers);
        ASSERT_TRUE(res && res->status == 200);
        Rules rules;
        ASSERT_FALSE(json::decode(res->body, rules));
        // Without this an empty answer would pass, as the loops below would have nothing to check.
        ASSERT_FALSE(rules.system.empty()) << system;
        for (const auto& rule : rules.system) {
            for (const auto& p : rule.paths) {
                // A colon as the second character marks a drive path such as C:\x, which must not
                // reach a Linux agent, just as a path starting with "/" must not reach a Windows
                // one. Paths of neither form pass for both.
                const bool drive = p.size() > 1 && p[1] == ':';
                EXPECT_TRUE(system == "linux" ? !drive : !p.starts_with("/")) << system << ": " << rule.id << " " << p;
            }
        }
    }
}

TEST_F(SiteAgentApi, ReportsAreKeptWithTheirLinesMaskedAgain) {
    const std::string token = pair();
    const std::int64_t pc = pcOf(token);
    // Shaped like a token by its prefix but with 16 characters after it instead of 64, so the
    // masking may not depend on the full length.
    const std::string leaked = std::string(kTokenPrefix) + "0123456789abcdef";
    const std::string body = json::dump(json::table({{"admin", true},
                                                     {"lines", json::toValue(std::vector<std::string>{
                                                                   "<script>alert(1)</script>", "token " + leaked,
                                                                   "'; DROP TABLE reports; --"})},
                                                     {"os", "windows/amd64"},
                                                     {"trigger", "check-failed"},
                                                     {"version", "1.3.0"}}));
    ASSERT_EQ(post(path(kClientLogPath), body, token)->status, 200);
    // Sent without a token, so it is kept under no PC and is found with std::nullopt instead of an
    // id.
    ASSERT_EQ(post(path(kClientLogPath), R"({"trigger":"pairing-failed","lines":["x"]})")->status, 200);

    auto mine = store().reports(pc, 10);
    ASSERT_EQ(mine->size(), 1u);
    const auto& r = (*mine)[0];
    EXPECT_EQ(r.trigger, "check-failed");
    EXPECT_EQ(r.os, "windows/amd64");
    EXPECT_TRUE(r.admin);
    EXPECT_EQ(r.at, unixNow());
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], "<script>alert(1)</script>");
    // The secret part must be gone while the prefix stays, so a reader can still see that a token
    // stood there. The lines around it come back unchanged, markup and SQL included.
    EXPECT_EQ(r.lines[1].find(leaked), std::string::npos) << r.lines[1];
    EXPECT_NE(r.lines[1].find(std::string(kTokenPrefix)), std::string::npos);
    EXPECT_EQ(r.lines[2], "'; DROP TABLE reports; --");
    auto unlinked = store().reports(std::nullopt, 10);
    ASSERT_EQ(unlinked->size(), 1u);
    EXPECT_EQ((*unlinked)[0].trigger, "pairing-failed");

    // A token that is given must be good; the limits hold.
    struct Case {
        const char* what;
        std::string body, token;
        int status;
    };
    const std::vector<std::string> full(250, "line"), over(251, "line");
    // This route also works without a token, but one that is sent must be good: a bad one gives
    // 401 and is not treated as if none had been sent. The limits are met from both sides where a
    // case exists: a trigger of 100 characters passes and 101 does not, 250 lines pass and 251 do
    // not.
    const Case cases[] = {
        {"a revoked token", R"({"trigger":"x"})", "svl_nothing", 401},
        {"no trigger", R"({"lines":["x"]})", "", 400},
        {"a long trigger", R"({"trigger":")" + std::string(101, 't') + "\"}", "", 400},
        {"251 lines", json::dump(json::table({{"trigger", "x"}, {"lines", json::toValue(over)}})), "", 400},
        {"a line over 8 KiB", json::dump(json::table({{"trigger", "x"}, {"lines", json::toValue(std::vector<std::string>{std::string(8193, 'l')})}})), "", 400},
        {"250 lines of 8 KiB at most",
         json::dump(json::table({{"trigger", std::string(100, 't')}, {"lines", json::toValue(full)}})), "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(path(kClientLogPath), c.body, c.token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status != 200) {
            EXPECT_FALSE(errorOf(res).empty());
        }
    }
    // The "pairing-failed" report and the last case make two; none of the refused posts was
    // stored.
    EXPECT_EQ(store().reports(std::nullopt, 10)->size(), 2u);
    EXPECT_EQ(store().reports(pc, 10)->size(), 1u);
}

TEST_F(SiteAgentApi, ReportsWithoutATokenAreSmallAndAFewAMinuteFromOneAddress) {
    const std::string token = pair();
    // Each of the ten lines stays 100 bytes under the limit for a line, so the total size is the
    // only thing to object to. The assertion after it keeps that true if the limits are changed.
    const std::string big = json::dump(json::table(
        {{"trigger", "pairing-failed"},
         {"lines", json::toValue(std::vector<std::string>(10, std::string(site::kMaxReportLineBytes - 100, 'l')))}}));
    ASSERT_GT(big.size(), site::kMaxAnonymousReportBytes);
    auto tooBig = post(path(kClientLogPath), big);
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->status, 413);
    EXPECT_FALSE(errorOf(tooBig).empty());
    EXPECT_EQ(post(path(kClientLogPath), big, token)->status, 200) << "a linked PC's report may be larger";
    EXPECT_EQ(store().reports(std::nullopt, 10)->size(), 0u);

    const std::string small = R"({"trigger":"pairing-failed","lines":["x"]})";
    // The full number still goes through after the oversized report above, so a report refused
    // with 413 does not use up any of the minute's allowance.
    for (std::size_t i = 0; i < site::kAnonymousReportsPerMinute; ++i)
        ASSERT_EQ(post(path(kClientLogPath), small)->status, 200) << "report " << i;
    auto over = post(path(kClientLogPath), small);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 429);
    EXPECT_FALSE(errorOf(over).empty());
    // Sent from the same address while it is blocked for reports without a token, so the token is
    // what makes the difference.
    EXPECT_EQ(post(path(kClientLogPath), small, token)->status, 200) << "linked PCs are not limited by address";
    EXPECT_EQ(store().reports(std::nullopt, 10)->size(), site::kAnonymousReportsPerMinute);
    clock.advance(60s);
    EXPECT_EQ(post(path(kClientLogPath), small)->status, 200);
}

TEST_F(SiteAgentApi, ReadsAreAnsweredWhileEveryWriteWaitsForTheDatabase) {
    const std::string token = pair();
    // Another program holds the file's write lock, as a console command or a
    // slow disk would: the site's writes wait for it.
    auto other = site::sql::Db::open(site::databasePath(site->dataDir()));
    ASSERT_TRUE(other);
    // BEGIN IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take it only at the
    // first write, and nothing would be held up.
    ASSERT_FALSE((*other)->exec("BEGIN IMMEDIATE"));
    std::vector<std::thread> writes;
    std::atomic<int> written{0};
    for (int i = 0; i < 12; ++i) {  // more than the site has workers (8)
        writes.emplace_back([&] {
            auto res = post(path(kScanPath), scanBody("", {}), token);
            if (res && res->status == 200) ++written;
        });
    }
    // Reads have their own workers and their own connection to the file.
    for (int i = 0; i < 5; ++i) {
        // Uses its own client with a 2 second read timeout, so a read stuck behind the waiting
        // writes fails here and does not sit out the 20 seconds of the fixture's client.
        httplib::Client c(site->origin());
        c.set_read_timeout(2, 0);
        auto plan = c.Get(path(kPlanPath), bearer(token));
        ASSERT_TRUE(plan) << "read " << i << ": " << httplib::to_string(plan.error());
        EXPECT_EQ(plan->status, 200);
    }
    // Has to come before the joins: the threads are waiting for answers to writes that cannot go
    // on until this lock is released.
    ASSERT_FALSE((*other)->exec("COMMIT"));
    for (auto& t : writes) t.join();
    EXPECT_EQ(written.load(), 12) << "the writes go through once the lock is free";
}

TEST_F(SiteAgentApi, AnOversizedBodyIsRefusedWith413) {
    const std::string token = pair();
    // The label alone is as long as the largest body allowed, so the JSON around it pushes the
    // body over. The size must be refused first, with 413, and not the label with the 400 a long
    // one otherwise gets.
    const std::string huge = scanBody(std::string(site::kMaxBodyBytes, 'x'), {});
    auto res = post(path(kScanPath), huge, token);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413);
    EXPECT_FALSE(errorOf(res).empty()) << res->body;
    EXPECT_EQ(*store().latestTotals(pcOf(token)), std::nullopt);
}

TEST_F(SiteAgentApi, SqlAndHtmlComeBackVerbatim) {
    const std::string name = "<img src=x onerror=alert(1)>'; DROP TABLE pcs; --";
    const std::string token = pair(name);
    const std::int64_t pc = pcOf(token);
    EXPECT_EQ((*store().pc(pc))->name, name);
    const std::string why = "\"quoted\" <b>bold</b> & ' OR '1'='1";
    const std::string rules = json::encode(
        Rules{"v", {}, {Rule{"temp", "<i>Temp</i>", "safe", {"/tmp/x"}, 0, false, why, "", {}, std::nullopt}}});
    ASSERT_FALSE(site::checkRuleSet(rules));
    ASSERT_FALSE(store().setRules(rules));
    auto served = get(path(kRulesPath), token);
    ASSERT_TRUE(served);
    Rules back;
    // Decoded before comparing, because the quotes in the text are escaped in the JSON and the raw
    // body would not contain it as written.
    ASSERT_FALSE(json::decode(served->body, back));
    EXPECT_EQ(back.system.at(0).why, why);
    EXPECT_EQ(back.system.at(0).name, "<i>Temp</i>");

    ASSERT_EQ(post(path(kScanPath), scanBody(name + "2", {{"temp", "<i>Temp</i>", "safe", 1, 1, why, false}}), token)
                  ->status,
              200);
    std::vector<Item> items;
    ASSERT_FALSE(json::decode((*store().latestTotals(pc))->itemsJson, items));
    EXPECT_EQ(items.at(0).why, why);
    EXPECT_EQ((*store().pc(pc))->name, name + "2");
    // The list of PCs can still be read and has its one row, so the DROP TABLE in the name was
    // stored as text and not run.
    EXPECT_EQ(store().pcs()->size(), 1u);
}

TEST(SiteAgentApiRelease, TheDownloadIsTheFileAndMatchesItsDigest) {
    Sandbox box;
    const std::string file = box.root() + "/Sorvel.exe";
    std::string bytes;
    // Gives every value from 0 to 250 in a scrambled order: 0, then 138, then 25. Zero bytes, line
    // breaks and bytes above 127 are all among them, so any handling of the file as text would
    // alter it. The largest product, 299999 * 7919, is about 2.38 * 10^9 and fits 32 unsigned
    // bits.
    for (std::uint32_t i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) % 251u));
    writeText(file, bytes);
    RunningSite site(file, "1.4.0");
    httplib::Client c(site.origin());

    auto info = c.Get(path(kClientInfoPath));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200);
    ClientInfo ci;
    ASSERT_FALSE(json::decode(info->body, ci));
    EXPECT_TRUE(ci.available);
    EXPECT_EQ(ci.version, "1.4.0");
    EXPECT_EQ(ci.size, static_cast<std::int64_t>(bytes.size()));

    auto download = c.Get(path(kDownloadPath));
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/octet-stream");
    // Compared inside EXPECT_TRUE, so a mismatch does not print 300000 bytes twice as EXPECT_EQ
    // would.
    EXPECT_TRUE(download->body == bytes);
    platform::Sha256 sha;
    sha.update(download->body);
    // The digest is worked out here from the bytes that arrived, so it ties the announced digest
    // to the download itself. SHA-256 written in hex is 64 characters.
    EXPECT_EQ(sha.hexDigest(), ci.sha256);
    EXPECT_EQ(ci.sha256.size(), 64u);
}

// Having no release is a normal answer for the info route, 200 with Available false and empty
// values, while the download itself is 404 with an error text.
TEST(SiteAgentApiRelease, WithoutAReleaseNothingIsOffered) {
    RunningSite site;
    httplib::Client c(site.origin());
    auto info = c.Get(path(kClientInfoPath));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(info->body, R"({"Available":false,"Version":"","Sha256":"","Size":0})");
    auto download = c.Get(path(kDownloadPath));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 404);
    EXPECT_FALSE(errorOf(download).empty());
}

TEST_F(SiteAgentApi, ARestartKeepsPcsTokensTotalsJobsAndRules) {
    const std::string token = pair("DESK");
    const std::int64_t pc = pcOf(token);
    ASSERT_EQ(post(path(kScanPath), scanBody("DESK", {{"temp", "Temporary files", "safe", 10, 1, "", false}}), token)
                  ->status,
              200);
    ASSERT_EQ(post(path(kPlanPath), R"({"mode":"auto","days":14})", token)->status, 200);
    auto job = site::startCleanup(store(), pc, {"logs"}, unixNow());
    ASSERT_TRUE(job);
    const std::string revoked = pair("old");
    ASSERT_TRUE(*store().unlinkPc(pcOf(revoked)));
    // Holds the whole plan answer, not just the scan time, so mode, days, last scan and backup
    // folder are all compared after the restart.
    const std::string lastScan = get(path(kPlanPath), token)->body;

    // The same site object is stopped and started again, so it comes back on the data it wrote.
    // store() and the client ask the site anew on each call, so nothing obtained before the stop
    // is used after it.
    site->stop();
    site->start();

    EXPECT_EQ(get(path(kPlanPath), token)->body, lastScan);
    EXPECT_EQ(get(path(kRulesPath), token)->body, kRules);
    JobReply reply;
    ASSERT_FALSE(json::decode(get(path(kJobPath), token)->body, reply));
    ASSERT_TRUE(reply.job);
    EXPECT_EQ(reply.job->id, job->id);
    EXPECT_EQ((*store().latestTotals(pc))->itemsJson,
              R"([{"id":"temp","name":"Temporary files","tier":"safe","bytes":10,"count":1,"why":"","admin":false}])");
    // The unlinking must survive the restart as well as the links do.
    EXPECT_EQ(get(path(kPlanPath), revoked)->status, 401);
    // The job started before the restart can still be finished, and "ok" alone is enough for a
    // result; the bytes and the detail may be left out.
    EXPECT_EQ(post(path(kJobResultPrefix) + job->id + path(kJobResultSuffix), R"({"ok":true})", token)->status, 200);
}

}  // namespace
}  // namespace sorvel::test
