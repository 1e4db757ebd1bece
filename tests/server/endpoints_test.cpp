// The catalogue: each endpoint's method, path, body, token and answer record,
// as the fake server receives and sends them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/connection.h"
#include "platform/platform.h"
#include "server/endpoints.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// Gives each test its own fake server and a link to it with the token svl_saved123. The endpoint
// functions take neither address nor token as arguments, so they read both from shared settings; a
// test that calls setAccessToken changes them for the calls that follow.
class EndpointsTest : public ::testing::Test {
protected:
    test::Sandbox sb;
    FakeServer server;
    // Stands after server because its constructor reads server.origin(), and members are built in
    // the order they are declared.
    test::ServerLink link{server.origin(), "svl_saved123"};
};

// One table covers what each call puts on the wire. Every answer is "{}", so this also shows that
// each call takes an empty object without an error.
TEST_F(EndpointsTest, EachCallSendsItsMethodPathBodyAndToken) {
    const Item item{"temp", "Temporary files", "safe", 1234, 5, "Left behind by programs", false};
    struct Row {
        const char* name;
        std::function<MaybeError()> call;
        const char* method;
        std::string target;
        // Compared byte for byte, so the table fixes key order too: the outer keys are sorted
        // (items before label), while an item keeps id, name, tier, bytes, count, why, admin.
        std::string body;  // empty: none
        bool token;
    } rows[] = {
        {"pair", [] { PairReply r; return pairAgent("R3VT8HWN", "DESK-1", r); }, "POST", "/api/agent/pair",
         R"({"client":{"version":"1.3.0"},"code":"R3VT8HWN","name":"DESK-1"})", true},
        {"rules", [] { Rules r; return getRules(r); }, "GET", "/api/agent/rules", "", true},
        {"plan read", [] { Plan p; return getPlan(p); }, "GET", "/api/agent/plan", "", true},
        {"totals", [&] { return postScan("DESK-1", {item}); }, "POST", "/api/agent/scan",
         R"({"items":[{"id":"temp","name":"Temporary files","tier":"safe","bytes":1234,"count":5,)"
         R"("why":"Left behind by programs","admin":false}],"label":"DESK-1"})",
         true},
        {"totals, none measured", [] { return postScan("", {}); }, "POST", "/api/agent/scan",
         R"({"items":[],"label":""})", true},
        {"job", [] { JobReply j; return getJob(j); }, "GET", "/api/agent/job", "", true},
        {"job result", [] { return postJobResult("job-7", 4096, "temp: removed 3 files; logs: skipped"); }, "POST",
         "/api/agent/job/job-7/result", R"({"detail":"temp: removed 3 files; logs: skipped","freedBytes":4096,"ok":true})",
         true},
        {"job result, id as received", [] { return postJobResult("a%2Fb", 0, ""); }, "POST",
         "/api/agent/job/a%2Fb/result", R"({"detail":"","freedBytes":0,"ok":true})", true},
        {"job result, empty id", [] { return postJobResult("", 0, ""); }, "POST", "/api/agent/job//result",
         R"({"detail":"","freedBytes":0,"ok":true})", true},
        {"job result, undoable", [] { return postJobResult("job-8", 10, "temp removed 1 of 1", true); }, "POST",
         "/api/agent/job/job-8/result",
         R"({"detail":"temp removed 1 of 1","freedBytes":10,"ok":true,"undoable":true})", true},
        {"plan write", [] { return postPlan("prepare", 7); }, "POST", "/api/agent/plan", R"({"days":7,"mode":"prepare"})",
         true},
        {"release information", [] { ClientInfo c; return getClientInfo(c); }, "GET", "/api/client-info", "", false},
        {"problem report", [] { return postClientLog("user-request", {"a", "b"}); }, "POST", "/api/client-log",
         R"({"admin":)" + std::string(platform::isAdmin() ? "true" : "false") +
             R"(,"lines":["a","b"],"os":")" + std::string(platform::systemName()) + "/" +
             std::string(platform::processorName()) + R"(","trigger":"user-request","version":"1.3.0"})",
         true},
    };
    for (const Row& row : rows) {
        // No target in the table has a query, so the same text serves as the path to register.
        const std::string path = row.target;
        server.on(row.method, path, Reply::json(200, "{}"));
        // The server keeps the requests of earlier rows, so the check is on growth: exactly one
        // more request means the call was sent once, without a retry.
        const std::size_t before = server.requests().size();
        MaybeError err = row.call();
        EXPECT_FALSE(err) << row.name << ": " << err->text();
        const auto all = server.requests();
        ASSERT_EQ(all.size(), before + 1) << row.name;
        // Refers into the list above, which must stay alive until the row's last check.
        const test::Recorded& got = all.back();
        EXPECT_EQ(got.method, row.method) << row.name;
        EXPECT_EQ(got.target, row.target) << row.name;
        EXPECT_EQ(got.body, row.body) << row.name;
        // The header must be there exactly when there is a body: the three agent GET rows and the
        // release information send neither.
        EXPECT_EQ(got.has("Content-Type"), !row.body.empty()) << row.name;
        // An empty string stands for no header. Only the release information expects that,
        // although the link has a token set.
        EXPECT_EQ(got.header("Authorization"), row.token ? "Bearer svl_saved123" : "") << row.name;
    }
}

// Without a token the header is left out altogether, not sent with an empty value. The pairing
// answer carries svl_new, yet the problem report sent after it still has no Authorization:
// pairAgent hands the token to its caller and does not put it into use.
TEST_F(EndpointsTest, WithoutATokenNoCallCarriesAuthorization) {
    setAccessToken("");
    server.on("POST", "/api/agent/pair", Reply::json(200, R"({"Token":"svl_new"})"));
    server.on("POST", "/api/client-log", Reply::json(200, ""));
    PairReply reply;
    ASSERT_FALSE(pairAgent("R3VT8HWN", "DESK-1", reply));
    ASSERT_FALSE(postClientLog("panic", {}));
    for (const auto& r : server.requests()) EXPECT_FALSE(r.has("Authorization")) << r.path;
}

// Answers of 503 count as network errors for all four calls, but only some are tried again.
// Putting a call in the other group changes its row here.
TEST_F(EndpointsTest, RetriesFollowTheCallsKind) {
    struct Row {
        const char* name;
        std::function<MaybeError()> call;
        const char* method;
        const char* path;
        // Requests in total, the first one included: 3 means two retries.
        std::size_t attempts;
    } rows[] = {
        {"job through api", [] { JobReply j; return getJob(j); }, "GET", "/api/agent/job", 3},
        {"plan write through api", [] { return postPlan("off", 7); }, "POST", "/api/agent/plan", 3},
        {"release information once", [] { ClientInfo c; return getClientInfo(c); }, "GET", "/api/client-info", 1},
        {"problem report once", [] { return postClientLog("panic", {}); }, "POST", "/api/client-log", 1},
    };
    for (const Row& row : rows) {
        // The same 503 is given to each attempt, so a retrying call uses up all its attempts
        // before it returns the error.
        server.on(row.method, row.path, Reply::json(503, ""));
        MaybeError err = row.call();
        ASSERT_TRUE(err) << row.name;
        EXPECT_TRUE(err->isNetErr()) << row.name;
        // Counted by path alone, which works because no two rows share a path.
        EXPECT_EQ(server.requests(row.path).size(), row.attempts) << row.name;
    }
}

// Keys are matched without regard to case, and an unknown key such as "x" is passed over.
TEST_F(EndpointsTest, PairingReadsTheTokenInAnyCase) {
    for (const char* body : {R"({"Token":"svl_abc"})", R"({"token":"svl_abc"})", R"({"TOKEN":"svl_abc","x":1})"}) {
        // A later registration for the same method and path replaces the earlier one; the loop and
        // the "{}" answer after it rely on this.
        server.on("POST", "/api/agent/pair", Reply::json(200, body));
        PairReply reply;
        ASSERT_FALSE(pairAgent("R3VT8HWN", "", reply)) << body;
        EXPECT_EQ(reply.token, "svl_abc") << body;
    }
    server.on("POST", "/api/agent/pair", Reply::json(200, "{}"));
    PairReply none;
    // No error is reported for an answer without a token, so a caller that needs one must test for
    // the empty string itself.
    ASSERT_FALSE(pairAgent("R3VT8HWN", "", none)) << "a missing token is taken as it comes";
    EXPECT_EQ(none.token, "");
}

// A 400 is the server's decision, so isNetErr is false, unlike the 503 answers above, and the text
// is the value of "error" with nothing added.
TEST_F(EndpointsTest, PairingRefusalsAreTheServersWords) {
    server.on("POST", "/api/agent/pair", Reply::json(400, R"({"error":"This code was already used"})"));
    PairReply reply;
    MaybeError err = pairAgent("R3VT8HWN", "", reply);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->isNetErr());
    EXPECT_EQ(err->text(), "This code was already used");
}

TEST_F(EndpointsTest, JobAnswers) {
    struct Row {
        const char* name;
        std::string body;
        // Whether the answer holds a job at all. A null or absent Job gives none, but "{}" gives a
        // job whose id is empty, so having a job does not prove that it has an id.
        bool job;
        std::string id;
        // A null ItemIds reads as an empty list, the same as a list with nothing in it.
        std::vector<std::string> itemIds;
        std::string backupDir;
        // Defaults to no value, so only the restore row has to name one. An explicit null in the
        // answer must read the same as a missing key.
        std::optional<std::string> restore = std::nullopt;
    } rows[] = {
        {"Job null", R"({"Job":null,"Policy":{"BackupDir":"D:\\b"}})", false, "", {}, "D:\\b"},
        {"empty object", "{}", false, "", {}, ""},
        {"Job empty object", R"({"Job":{}})", true, "", {}, ""},
        {"a job", R"({"Job":{"ID":"j1","ItemIds":["temp","logs"]},"Policy":{"BackupDir":"/b"}})", true, "j1",
         {"temp", "logs"}, "/b"},
        {"keys in another case", R"({"job":{"id":"j2","itemids":["x"]},"policy":{"backupdir":"/c"}})", true, "j2",
         {"x"}, "/c"},
        {"no Policy", R"({"Job":{"ID":"j3","ItemIds":null}})", true, "j3", {}, ""},
        {"a restore", R"({"Job":{"ID":"r1","ItemIds":[],"restore":"j1"}})", true, "r1", {}, "", "j1"},
        {"restore null", R"({"Job":{"ID":"j4","ItemIds":["temp"],"restore":null}})", true, "j4", {"temp"}, ""},
    };
    for (const Row& row : rows) {
        server.on("GET", "/api/agent/job", Reply::json(200, row.body));
        // Made anew for each row, so that nothing read from the row before can satisfy a check.
        JobReply reply;
        ASSERT_FALSE(getJob(reply)) << row.name;
        ASSERT_EQ(reply.job.has_value(), row.job) << row.name;
        if (row.job) {
            EXPECT_EQ(reply.job->id, row.id) << row.name;
            EXPECT_EQ(reply.job->itemIds, row.itemIds) << row.name;
            EXPECT_EQ(reply.job->restore, row.restore) << row.name;
        }
        // Checked outside the branch because the policy is read even when there is no job, as in
        // the first row.
        EXPECT_EQ(reply.policy.backupDir, row.backupDir) << row.name;
    }
}

TEST_F(EndpointsTest, PlanAnswers) {
    struct Row {
        const char* name;
        std::string body;
        bool fails;
        // Mode, intervalDays and lastScan in that order, checked for the failing row as well.
        // There "off" is stored, "x" stops the reading, and the 5 after it is not reached, which
        // leaves {"off", 0, 0}. A caller that gets an error may therefore hold a half-filled plan.
        Plan want;
    } rows[] = {
        {"whole", R"({"mode":"auto","intervalDays":14,"lastScan":1700000000})", false, {"auto", 14, 1700000000}},
        {"days instead of intervalDays", R"({"mode":"prepare","days":7})", false, {"prepare", 0, 0}},
        {"nulls", R"({"mode":null,"intervalDays":null,"lastScan":null})", false, {"", 0, 0}},
        {"a wrong type keeps what came before it", R"({"mode":"off","intervalDays":"x","lastScan":5})", true,
         {"off", 0, 0}},
    };
    for (const Row& row : rows) {
        server.on("GET", "/api/agent/plan", Reply::json(200, row.body));
        // Starts with an empty mode and zeros, which is also what nulls and missing keys leave
        // behind. The key "days", which postPlan sends, is not read here, so 7 does not reach
        // intervalDays.
        Plan plan;
        MaybeError err = getPlan(plan);
        EXPECT_EQ(bool(err), row.fails) << row.name;
        EXPECT_EQ(plan.mode, row.want.mode) << row.name;
        EXPECT_EQ(plan.intervalDays, row.want.intervalDays) << row.name;
        EXPECT_EQ(plan.lastScan, row.want.lastScan) << row.name;
    }
}

// Reads one full answer of each kind, the first with capitalised keys and the second with
// lower-case ones.
TEST_F(EndpointsTest, ReleaseInformationAndRules) {
    server.on("GET", "/api/client-info",
              Reply::json(200, R"({"Available":true,"Version":"1.4.0","Sha256":"ab","Size":123,"Notes":"x"})"));
    ClientInfo info;
    ASSERT_FALSE(getClientInfo(info));
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.version, "1.4.0");
    EXPECT_EQ(info.sha256, "ab");
    EXPECT_EQ(info.size, 123);

    server.on("GET", "/api/agent/rules",
              Reply::json(200, R"({"version":"r9","neverTouch":["C:\\Windows"],"system":[{"id":"temp","name":"Temp",)"
                               R"("tier":"safe","paths":["%TEMP%"],"minAgeDays":1.5,"recurse":false}]})"));
    Rules rules;
    ASSERT_FALSE(getRules(rules));
    EXPECT_EQ(rules.version, "r9");
    ASSERT_EQ(rules.system.size(), 1u);
    // The age may be a fraction of a day. 1.5 is exact in binary, so comparing for equality is
    // sound.
    EXPECT_EQ(rules.system[0].minAgeDays, 1.5);
    // An explicit false must stay distinct from a missing key, which an optional can tell apart
    // and a plain bool could not.
    EXPECT_EQ(rules.system[0].recurse, std::optional<bool>(false));
}

}  // namespace
}  // namespace sorvel
