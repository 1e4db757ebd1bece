// The API client against an in-process fake server: headers, error kinds,
// retries on the test clock, the size cap, redirects, stalls and bad answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/connection.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/endpoints.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// Members are built in the order declared, and link takes its address from server.origin(), so
// server must stay above link. GoogleTest makes a new fixture for each TEST_F, so recorded
// requests and sleeps start from nothing in every test.
class ApiTest : public ::testing::Test {
protected:
    // The settings outlive a fixture. Without this reset, the 200ms and 300ms time-outs set by
    // some tests would carry over into the tests that run after them.
    ~ApiTest() override { setApiSettings(ApiSettings{}); }

    // The waits the client asked of the test clock, in order. Tests compare the whole list, so a
    // missing, extra or reordered wait fails them.
    std::vector<std::chrono::milliseconds> sleeps() const { return link.clock.sleeps(); }

    test::Sandbox sb;
    FakeServer server;
    test::ServerLink link{server.origin()};
    test::LogMark mark;
};

// Lets the JSON writer judge the text, so the tests need no UTF-8 checker of their own.
bool validUtf8(std::string_view s) {
    // The dumper refuses invalid UTF-8 in strict mode.
    try {
        (void)json::Value(std::string(s)).dump();
        return true;
    } catch (...) {
        // Any exception counts as invalid, whatever its cause.
        return false;
    }
}

TEST(FailureMessage, OnlyANetErrItselfReadsAsUnreachable) {
    const Error cause = Error::plain("connection refused");
    EXPECT_EQ(failureMessage(Error::netErr(cause)), kUnreachableText);
    // Wrapping keeps the cause's text behind the prefix but drops the fixed unreachable sentence:
    // failureMessage looks at the outermost error, not at what it wraps.
    EXPECT_EQ(failureMessage(Error::wrap("update info", Error::netErr(cause))), "update info: connection refused");
    EXPECT_EQ(failureMessage(Error::plain("That code has expired")), "That code has expired");
}

// The rows sit on the edges of each encoded length and on both sides of the surrogate gap, where a
// wrong range check shows first. For example DF BF holds the bits 1F and 3F, giving 0x1F * 64 +
// 0x3F = 0x7FF.
TEST(AnswerText, KeepsEveryWellFormedCharacter) {
    struct Row {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"U+0080, the first of two bytes", "\xC2\x80"},
        {"U+07FF, the last of two bytes", "\xDF\xBF"},
        {"U+0800, the first of three bytes", "\xE0\xA0\x80"},
        {"U+D7FF, just before the surrogates", "\xED\x9F\xBF"},
        {"U+E000, just after the surrogates", "\xEE\x80\x80"},
        {"U+FFFF, the last of three bytes", "\xEF\xBF\xBF"},
        {"U+10000, the first of four bytes", "\xF0\x90\x80\x80"},
        {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF"},
    };
    // The angle brackets put plain characters on both sides, so a decoder that swallows or drops a
    // neighbouring byte is caught too.
    for (const Row& row : rows) EXPECT_EQ(answerText("<" + row.bytes + ">"), "<" + row.bytes + ">") << row.name;
}

// The rule is one U+FFFD for each bad byte, not one for each bad sequence. F4 90 80 80 would
// decode to 0x110000, one past the last code point, and so becomes four replacements.
TEST(AnswerText, ReplacesEachByteOutsideAWellFormedCharacter) {
    struct Row {
        const char* name;
        std::string bytes;  // none of them part of a character
    } rows[] = {
        {"two-byte over-long", "\xC0\x80\xC1\xBF"},
        {"three-byte over-long, lowest", "\xE0\x80\x80"},
        {"three-byte over-long, highest", "\xE0\x9F\xBF"},
        {"four-byte over-long, lowest", "\xF0\x80\x80\x80"},
        {"four-byte over-long, highest", "\xF0\x8F\xBF\xBF"},
        {"first surrogate", "\xED\xA0\x80"},
        {"last surrogate", "\xED\xBF\xBF"},
        {"surrogate pair written as two characters", "\xED\xA0\xBD\xED\xB2\xA9"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead byte F5", "\xF5\x80\x80\x80"},
        {"lead byte F7", "\xF7\xBF\xBF\xBF"},
        {"lead bytes F8 to FF", "\xF8\xFB\xFC\xFD\xFE\xFF"},
        {"a lone continuation byte", "\x80"},
        {"a sequence cut short", "\xF0\x9F\x98"},
    };
    for (const Row& row : rows) {
        std::string replaced;
        // Builds the expected text by counting bytes: the six bytes of the surrogate pair row give
        // six replacements, eighteen bytes in all.
        for (std::size_t i = 0; i < row.bytes.size(); ++i) replaced += "\xEF\xBF\xBD";  // U+FFFD
        EXPECT_EQ(answerText("<" + row.bytes + ">"), "<" + replaced + ">") << row.name;
        // With no closing bracket the bad bytes end the text, so a lead byte that announces more
        // bytes than are left must be handled without reading past the end.
        EXPECT_EQ(answerText("<" + row.bytes), "<" + replaced) << row.name << ", at the end";
    }
}

TEST(AnswerText, CutsBeforeTheCapBetweenCharacters) {
    // A text of exactly kMaxAnswerText bytes is still whole; the cut starts one byte later.
    const std::string full(kMaxAnswerText, 'a');
    EXPECT_EQ(answerText(full), full);
    const std::string almost(kMaxAnswerText - 1, 'a');
    // One byte of room is left and the character needs four, so it is dropped whole and U+2026
    // marks the cut. The ellipsis comes on top of the cap: the result is kMaxAnswerText - 1 + 3
    // bytes long.
    EXPECT_EQ(answerText(almost + "\xF0\x90\x80\x80"), almost + "\xE2\x80\xA6");
    // The single byte FF would fit, but its three-byte replacement would not. The cap therefore
    // has to be measured on the text after replacement, not on the bytes received.
    EXPECT_EQ(answerText(almost + "\xFF"), almost + "\xE2\x80\xA6") << "a replacement is three bytes";
}

// The version is spelled out here and again in the header test below, so a new version number
// means changing both.
TEST(UserAgent, NamesTheVersionAndTheSystem) {
    EXPECT_EQ(userAgent(), "Sorvel-Client/1.3.0 (" + std::string(platform::systemName()) + ")");
}

// Compares the full list of header names, so a header that should not be there fails the test just
// as a missing one does.
TEST_F(ApiTest, HeadersAreSetOnlyWhenTheirCaseNeedsThem) {
    server.on("GET", "/h", Reply::json(200, "{}"));
    server.on("POST", "/h", Reply::json(200, "{}"));
    const json::Value body = json::table({{"a", 1}});
    // Two mebibytes, because libcurl may add "Expect: 100-continue" to large posts by itself. The
    // row for this body lists no such header, so one that slips out is noticed.
    const json::Value big = json::table({{"blob", std::string(2 * 1024 * 1024, 'x')}});
    struct Row {
        const char* name;
        const char* method;
        // Null means the request has no body, and then neither Content-Type nor Content-Length may
        // arrive.
        const json::Value* body;
        std::string token;
        std::vector<std::string> names;  // every header that arrives
    } rows[] = {
        {"GET, no body, no token", "GET", nullptr, "", {"accept", "host", "user-agent"}},
        {"GET with a token", "GET", nullptr, "svl_abc123", {"accept", "authorization", "host", "user-agent"}},
        {"POST with body and token", "POST", &body, "svl_abc123",
         {"accept", "authorization", "content-length", "content-type", "host", "user-agent"}},
        {"POST with a body, no token", "POST", &body, "", {"accept", "content-length", "content-type", "host", "user-agent"}},
        {"POST with a large body", "POST", &big, "", {"accept", "content-length", "content-type", "host", "user-agent"}},
    };
    for (const Row& row : rows) {
        // The server keeps the requests of all earlier rows, so each row counts from where the
        // last one ended.
        const std::size_t before = server.requests().size();
        ASSERT_FALSE(apiOnce(row.method, "/h", row.body, nullptr, row.token)) << row.name;
        const auto all = server.requests();
        ASSERT_EQ(all.size(), before + 1) << row.name;
        // Refers into the local copy in all, which has to live as long as got is used.
        const test::Recorded& got = all.back();
        // Beside ours, only the HTTP client's own default: libcurl's Accept
        // (WinHTTP adds none).
        std::vector<std::string> names = got.headerNames();
        // Adds the missing name so that one table serves every platform. lower_bound finds the
        // place that keeps the list sorted, which the comparison with row.names relies on.
        if (platform::systemName() == "windows") names.insert(std::lower_bound(names.begin(), names.end(), "accept"), "accept");
        EXPECT_EQ(names, row.names) << row.name;
        EXPECT_EQ(got.header("User-Agent"), "Sorvel-Client/1.3.0 (" + std::string(platform::systemName()) + ")") << row.name;
        // An empty token needs no check here: the list of names already shows that no
        // Authorization header came.
        if (!row.token.empty()) {
            EXPECT_EQ(got.header("Authorization"), "Bearer " + row.token) << row.name;
        }
        if (row.body) {
            EXPECT_EQ(got.header("Content-Type"), "application/json") << row.name;
            EXPECT_EQ(got.body, json::dump(*row.body)) << row.name;
        }
    }
}

TEST_F(ApiTest, TablesGoOutWithSortedKeysAndThePathIsAppendedAsItIs) {
    server.on("POST", "/api/x", Reply::json(200, "{}"));
    // Keys are ordered by byte value, so "Mid" comes before "alpha" because M is 0x4D and a is
    // 0x61. "Mid" and "mid" stay two separate keys, and a null value is written out rather than
    // left out.
    const json::Value body = json::table({{"zeta", 1}, {"alpha", "two"}, {"Mid", true}, {"mid", nullptr}});
    // The path arrives already escaped. Escaping it again would turn %20 into %2520, and decoding
    // it would put a bare space into the request line.
    ASSERT_FALSE(apiOnce("POST", "/api/x?q=a%20b&r=1", &body, nullptr, ""));
    // The lookup goes by path without the query; target below holds both.
    const auto got = server.requests("/api/x");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, R"({"Mid":true,"alpha":"two","mid":null,"zeta":1})");
    EXPECT_EQ(got[0].target, "/api/x?q=a%20b&r=1");
}

// The member's name matches in any letter case, but its value counts only if it is a non-empty
// string in an object. Otherwise the text falls back to the status code and its standard phrase,
// as in "409 Conflict" for a numeric member.
TEST_F(ApiTest, AnErrorMemberIsTheRefusalInTheServersWords) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::string want;
    } rows[] = {
        {"error", 404, R"({"error":"That code has expired"})", "That code has expired"},
        {"Error", 404, R"({"Error":"That code has expired"})", "That code has expired"},
        {"ERROR", 400, R"({"ERROR":"Bad code"})", "Bad code"},
        {"HTML", 404, "<html><body>Not here</body></html>", "404 Not Found"},
        {"empty member", 403, R"({"error":""})", "403 Forbidden"},
        {"member of the wrong type", 409, R"({"error":42})", "409 Conflict"},
        {"a list", 401, R"(["error"])", "401 Unauthorized"},
        {"empty body", 410, "", "410 Gone"},
        {"a redirect not followed", 304, "", "304 Not Modified"},
    };
    for (const Row& row : rows) {
        server.on("GET", "/r", Reply::json(row.status, row.body));
        const std::size_t before = server.requests().size();
        // Uses api rather than apiOnce on purpose: only the call that can retry shows that a
        // refusal is not retried.
        MaybeError err = api("GET", "/r", nullptr, nullptr);
        ASSERT_TRUE(err) << row.name;
        EXPECT_EQ(err->text(), row.want) << row.name;
        EXPECT_FALSE(err->isNetErr()) << row.name;
        EXPECT_EQ(server.requests().size(), before + 1) << row.name << ": a refusal is never retried";
    }
    // Checked once after the loop, which covers the waits of all rows together.
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(ApiTest, UnavailableThreeTimesIsThreeAttemptsAndANetErr) {
    server.on("GET", "/busy", Reply::json(503, ""));
    MaybeError err = api("GET", "/busy", nullptr, nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isNetErr());
    EXPECT_EQ(err->text(), "503 Service Unavailable");
    EXPECT_EQ(failureMessage(*err), kUnreachableText);
    EXPECT_EQ(server.requests("/busy").size(), 3u);
    // A wait follows each failed attempt, the last one included, so three attempts give three
    // waits. They pass on the test clock, and the test does not spend nine real seconds.
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1s, 3s, 5s}));
    // Each attempt logs its own line. The time reads 0ms because it is not measured in real time,
    // which lets the tests match whole log lines.
    EXPECT_EQ(mark.linesWith("INFO  http GET /busy -> 503 in 0ms (0 bytes)").size(), 3u);
}

// An error member replaces the status text on a 5xx answer too, yet the error stays a NetErr. The
// kind follows the status and the text follows the body.
TEST_F(ApiTest, AServerFailureKeepsItsErrorMember) {
    server.on("POST", "/boom", Reply::json(500, R"({"error":"database down"})"));
    const json::Value body = json::table({{"k", 1}});
    MaybeError err = apiOnce("POST", "/boom", &body, nullptr, "");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isNetErr());
    EXPECT_EQ(err->text(), "database down");
    EXPECT_EQ(server.requests("/boom").size(), 1u) << "apiOnce never retries";
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(ApiTest, ARecoveringServerEndsTheRetries) {
    // The first request gets the 502 and the second the 200, so the record must be filled from the
    // second answer.
    server.onSequence("GET", "/flaky", {Reply::json(502, ""), Reply::json(200, R"({"mode":"auto"})")});
    Plan plan;
    ASSERT_FALSE(api("GET", "/flaky", nullptr, plan));
    EXPECT_EQ(plan.mode, "auto");
    EXPECT_EQ(server.requests("/flaky").size(), 2u);
    // Only the wait after the failed attempt is there; success returns at once.
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(ApiTest, TheTokenIsReadAfreshForEveryAttempt) {
    server.on("GET", "/t", Reply::json(503, ""));
    setAccessToken("svl_first");
    int n = 0;
    // Changes the token during each wait, between two attempts. The first wait sets svl_after1,
    // which the second request must carry. The third wait sets svl_after3, which no request
    // carries because the attempts are used up.
    link.clock.onSleep([&] { setAccessToken("svl_after" + std::to_string(++n)); });
    (void)api("GET", "/t", nullptr, nullptr);
    const auto got = server.requests("/t");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer svl_first");
    EXPECT_EQ(got[1].header("Authorization"), "Bearer svl_after1");
    EXPECT_EQ(got[2].header("Authorization"), "Bearer svl_after2");
}

TEST_F(ApiTest, ARefusedConnectionIsThreeWarningsAndANetErr) {
    // Points the client away from the fixture's server to a local port where nothing listens.
    setServerURL("http://127.0.0.1:" + std::to_string(test::closedPort()));
    MaybeError err = api("GET", "/api/agent/rules", nullptr, nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isNetErr());
    // The wording comes from the system, so the test asks only that there is some.
    EXPECT_FALSE(err->text().empty());
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1s, 3s, 5s}));
    const auto warns = mark.linesWith("WARN  http GET /api/agent/rules failed after 0ms: ");
    ASSERT_EQ(warns.size(), 3u);
    // The error is the last attempt's; the system's text may differ between attempts.
    EXPECT_NE(warns.back().find(err->text()), std::string::npos) << warns.back();
    EXPECT_EQ(warns[0].find("http://"), std::string::npos) << "the path is logged, not the URL";
}

// Without a record to fill, the body is not parsed, so an empty one is no failure. With a record
// it has to be valid JSON.
TEST_F(ApiTest, AnEmptyAnswerFailsOnlyACallThatFillsARecord) {
    server.on("GET", "/empty", Reply::json(200, ""));
    Plan plan;
    MaybeError err = api("GET", "/empty", nullptr, plan);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->isNetErr());
    Plan other;
    // Asks the JSON reader for the expected text instead of spelling it out, so a change in its
    // wording does not break this test.
    EXPECT_EQ(err->text(), json::decode("", other)->text()) << "the JSON reader's own text";
    // Has to come before the next call, which sends a second request to the same path.
    EXPECT_EQ(server.requests("/empty").size(), 1u);
    EXPECT_FALSE(api("GET", "/empty", nullptr, nullptr));
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(ApiTest, AnAnswerPastTheCapIsCutThere) {
    // The text around the filler is 11 bytes, 9 before and 2 after, so the body is 11 bytes over
    // the cap. The cut falls among the m's and takes away the closing quote and brace.
    std::string body = R"({"mode":")" + std::string(static_cast<std::size_t>(kApiMaxBody), 'm') + R"("})";
    server.on("GET", "/huge", Reply::json(200, body));
    Plan plan;
    MaybeError err = api("GET", "/huge", nullptr, plan);
    ASSERT_TRUE(err) << "a cut document does not decode";
    EXPECT_FALSE(err->isNetErr());
    EXPECT_FALSE(api("GET", "/huge", nullptr, nullptr));
    // 8388608 is 8 * 1024 * 1024, the cap itself: the log counts the bytes kept, not the bytes the
    // server had to send.
    EXPECT_EQ(mark.linesWith("-> 200 in 0ms (8388608 bytes)").size(), 2u);
    EXPECT_EQ(server.requests("/huge").size(), 2u);
}

TEST_F(ApiTest, UnknownKeysAreIgnored) {
    // The unknown key holds nested lists and objects, which must be skipped as a whole for the
    // keys after it to be read. LASTSCAN shows that known keys match in any letter case.
    server.on("GET", "/plan", Reply::json(200, R"({"mode":"auto","extra":{"deep":[1,2,{"x":null}]},"intervalDays":7,"LASTSCAN":99})"));
    Plan plan;
    ASSERT_FALSE(api("GET", "/plan", nullptr, plan));
    EXPECT_EQ(plan.mode, "auto");
    EXPECT_EQ(plan.intervalDays, 7);
    EXPECT_EQ(plan.lastScan, 99);
}

TEST_F(ApiTest, AFollowedRedirectCountsAsItsTarget) {
    server.on("GET", "/old", Reply::redirect("/new"));
    server.on("GET", "/new", Reply::json(200, R"({"mode":"prepare","intervalDays":3})"));
    Plan plan;
    ASSERT_FALSE(api("GET", "/old", nullptr, plan));
    EXPECT_EQ(plan.mode, "prepare");
    // One line covers both hops: it names the path that was asked for and the status of the final
    // answer.
    EXPECT_EQ(mark.linesWith("INFO  http GET /old -> 200 in").size(), 1u);
}

TEST_F(ApiTest, AStalledBodyIsWhatArrivedByTheTimeOut) {
    // This time-out runs in real time, unlike the waits between attempts, so it is kept short. The
    // cap stays at its usual value.
    setApiSettings(ApiSettings{300ms, kApiMaxBody});
    Reply stall = Reply::json(200, R"({"mode":"auto","intervalDays":7})");
    // Ten bytes are {"mode":"a, so the text stops inside a string and cannot decode.
    stall.stallAfter = 10;
    server.on("GET", "/slow", stall);
    EXPECT_FALSE(api("GET", "/slow", nullptr, nullptr)) << "no record: the bytes so far serve";
    Plan plan;
    // The status 200 did arrive, so the server counts as reached. The failure comes from decoding,
    // hence no NetErr and no second attempt.
    MaybeError err = api("GET", "/slow", nullptr, plan);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->isNetErr());
    EXPECT_EQ(server.requests("/slow").size(), 2u) << "a bad body is not retried";
    EXPECT_EQ(mark.linesWith("INFO  http GET /slow -> 200 in 0ms (10 bytes)").size(), 2u);
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(ApiTest, NoAnswerBeforeTheTimeOutIsANetErr) {
    setApiSettings(ApiSettings{200ms, kApiMaxBody});
    Reply held = Reply::json(200, "{}");
    // Unlike the stall above, not even a status line arrives, and that makes it a NetErr.
    held.hold = true;
    server.on("GET", "/held", held);
    // A single attempt, so the test waits out the time-out once and not three times.
    MaybeError err = apiOnce("GET", "/held", nullptr, nullptr, "");
    // Stands before the assertions because a failing ASSERT returns at once and would leave the
    // reply held while the fixture is torn down.
    server.release();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isNetErr());
    EXPECT_EQ(mark.linesWith("WARN  http GET /held failed after").size(), 1u);
}

// Covers both halves of the address: paths with characters that cannot stand in a request line,
// and server values with no scheme, another scheme or nothing at all. Each has to fail before a
// connection is made.
TEST_F(ApiTest, AnAddressThatCannotBeFormedIsNeverSentNorRetried) {
    struct Row {
        const char* name;
        std::string server;
        std::string path;
    } rows[] = {
        {"job id that breaks the path", server.origin(), "/api/agent/job/a b/result"},
        {"line feed in the path", server.origin(), "/api/agent/job/a\r\nHost: evil/result"},
        {"server without a scheme", "sorvel.example", "/api/agent/rules"},
        {"server of another scheme", "ftp://sorvel.example", "/api/agent/rules"},
        {"empty server", "", "/api/agent/rules"},
    };
    for (const Row& row : rows) {
        setServerURL(row.server);
        MaybeError err = api("POST", row.path, nullptr, nullptr);
        ASSERT_TRUE(err) << row.name;
        // Not being a NetErr keeps the error out of the retry loop, and failureMessage then shows
        // its own text instead of the unreachable sentence.
        EXPECT_FALSE(err->isNetErr()) << row.name << ": trying again cannot help";
        EXPECT_NE(err->text().find("cannot form the address"), std::string::npos) << row.name << ": " << err->text();
    }
    // The fixture's server is the target of the first two rows, so this shows that neither path
    // got out, not even in part.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(ApiTest, ATokenThatWouldBreakItsHeaderIsNeverSentNorRetried) {
    // The second token needs its length of 7: built from the literal alone it would end at the NUL
    // as "svl_a", a valid value.
    for (const std::string& token : {std::string("svl_abc\r\nX-Injected: 1"), std::string("svl_a\0b", 7)}) {
        setAccessToken(token);
        MaybeError err = api("GET", "/api/agent/rules", nullptr, nullptr);
        ASSERT_TRUE(err);
        EXPECT_FALSE(err->isNetErr()) << "a clear error, not the unreachable sentence";
        // The text names the header but not its value, so the token does not get into messages or
        // logs through this error.
        EXPECT_EQ(err->text(), "invalid request header \"Authorization\"");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sleeps().empty());
}

// HTTP clients may fold dot segments before sending; libcurl does so unless told to keep the path.
// Folded, this one would arrive as /api/agent/x/result.
TEST_F(ApiTest, DotSegmentsGoOutAsFormed) {
    server.on("POST", "/api/agent/job/../x/result", Reply::json(200, "{}"));
    EXPECT_FALSE(api("POST", "/api/agent/job/../x/result", nullptr, nullptr));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/agent/job/../x/result");
}

TEST_F(ApiTest, AnswersOfAnyShapeGiveAClearErrorNeverACrash) {
    // A hundred thousand open brackets would exhaust the stack of a reader that recurses without a
    // limit, so the nesting has to end in an ordinary error.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    struct Row {
        const char* name;
        int status;
        std::string body;
        // Whether filling a Plan must fail. The bare null and the three million byte string
        // succeed: the string has the right type and stays under the body cap.
        bool fails;
    } rows[] = {
        {"not JSON", 200, "<html>hello</html>", true},
        {"wrong type", 200, R"({"intervalDays":"seven"})", true},
        {"number out of range", 200, R"({"intervalDays":99999999999999})", true},
        {"a list", 200, "[1,2,3]", true},
        {"a bare string", 200, R"("plan")", true},
        {"deeply nested", 200, deep, true},
        {"deeply nested value", 200, R"({"mode":)" + deep + "}", true},
        {"huge unterminated string", 200, "\"" + std::string(3000000, 'a'), true},
        {"huge string of the right type", 200, R"({"mode":")" + std::string(3000000, 'a') + R"("})", false},
        {"invalid UTF-8", 200, "{\"mode\":\"\xff\xfe\xfd\"}", true},
        {"invalid UTF-8 outside strings", 200, "\xff\xfe{}", true},
        {"null", 200, "null", false},
        {"NUL bytes", 200, std::string("{\"mode\":\0}", 10), true},
        {"refusal with a huge member", 400, R"({"error":")" + std::string(3000000, 'e') + R"("})", true},
        {"refusal with invalid UTF-8", 400, "{\"error\":\"\xc3\x28\"}", true},
        {"server failure of any shape", 502, "\xff" + deep, true},
    };
    for (const Row& row : rows) {
        server.on("GET", "/any", Reply::json(row.status, row.body));
        Plan plan;
        // One attempt is enough here: only the 502 row would be retried.
        MaybeError err = apiOnce("GET", "/any", nullptr, plan, "");
        EXPECT_EQ(bool(err), row.fails) << row.name << (err ? ": " + err->text().substr(0, 200) : std::string());
        if (!err) continue;
        EXPECT_FALSE(err->text().empty()) << row.name;
        // Error texts can quote the server's answer, so they stay short even for a member of three
        // million bytes.
        EXPECT_LE(err->text().size(), 1003u) << row.name << ": an answer must not fill the log";
        EXPECT_TRUE(validUtf8(err->text())) << row.name;
        // Only the status decides the kind: a 200 that does not decode and a 400 are plain errors,
        // while the 502 is a NetErr whatever its body holds.
        EXPECT_EQ(err->isNetErr(), row.status >= 500) << row.name;
    }
    // Goes through every line logged by all rows, so a huge answer cannot reach the log by another
    // way than the returned error.
    for (const auto& line : mark.lines()) EXPECT_LE(line.size(), 200u) << line.substr(0, 200);
}

TEST_F(ApiTest, TheTokenNeverReachesTheLog) {
    // A token without the usual prefix would slip past the log's masking, so
    // the client must never write it at all.
    const std::string token = "plainSecretValue42";
    setAccessToken(token);
    server.on("GET", "/who", Reply::json(401, R"({"error":"unknown token"})"));
    server.on("GET", "/down", Reply::json(503, ""));
    (void)api("GET", "/who", nullptr, nullptr);
    (void)api("GET", "/down", nullptr, nullptr);
    setServerURL("http://127.0.0.1:" + std::to_string(test::closedPort()));
    (void)api("GET", "/gone", nullptr, nullptr);
    // Proves that the token was really in use. Otherwise its absence from the log would mean
    // nothing.
    ASSERT_EQ(server.requests("/who").at(0).header("Authorization"), "Bearer " + token);
    const auto lines = mark.lines();
    // One line for the refused /who, three for the attempts at /down and three for those at /gone
    // make seven. The search below therefore has lines from each kind of outcome to look through.
    EXPECT_GE(lines.size(), 7u);
    for (const auto& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// Many tasks call the client while another swaps the server and the token:
// every request goes out with one whole value of each.
TEST(ApiConcurrency, CallsRunAtOnceWhileTheConnectionValuesChange) {
    test::Sandbox sb;
    FakeServer a, b;
    for (FakeServer* s : {&a, &b}) s->on("GET", "/c", Reply::json(200, R"({"mode":"auto","intervalDays":7})"));
    test::ServerLink link(a.origin(), "svl_tokenAAAAAAAAAAAA");
    // The two differ in letters and in length, so a mix of both, or one cut to the other's length,
    // equals neither.
    const std::string tokens[] = {"svl_tokenAAAAAAAAAAAA", "svl_tokenBBBBBBBBBBBBBBBBBBBB"};

    constexpr int kTasks = 8;
    constexpr int kCalls = 12;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Address and token are set by two separate calls, so a request may pair one server with the
    // other's token. The checks below allow that and ask only that each value is whole.
    std::thread swapper([&] {
        for (int i = 0; !done.load(); ++i) {
            setServerURL(i % 2 ? b.origin() : a.origin());
            setAccessToken(tokens[i % 2]);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                Plan plan;
                // Failures are counted in an atomic and judged after the joins. The test of
                // intervalDays also catches a call that reports success without filling its own
                // record.
                if (api("GET", "/c", nullptr, plan) || plan.intervalDays != 7) ++failures;
            }
        });
    }
    for (auto& t : tasks) t.join();
    // Set only once all tasks have ended, so the swapping goes on through every call. The join
    // must follow, since destroying a running std::thread ends the program.
    done = true;
    swapper.join();

    EXPECT_EQ(failures.load(), 0);
    auto all = a.requests("/c");
    const auto more = b.requests("/c");
    all.insert(all.end(), more.begin(), more.end());
    // 8 tasks of 12 calls make 96 requests across both servers. More would mean that a call had to
    // retry, fewer that one was lost.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks * kCalls));
    for (const auto& r : all) {
        const std::string h = r.header("Authorization");
        EXPECT_TRUE(h == "Bearer " + tokens[0] || h == "Bearer " + tokens[1]) << h;
    }
}

}  // namespace
}  // namespace sorvel
