// The platform layer's HTTP client against a real local server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "tests/support/fake_server.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// Answers one connection with exactly these bytes (answers that a
// well-behaved server cannot give, such as a status line without a reason
// phrase), then closes it; on the platform layer's own listener, so that
// both builds run it.
class ByteServer {
public:
    // Opens the listener before the thread starts, so port_ is set and origin() can be used as
    // soon as the constructor returns. The thread then takes one connection, reads the request
    // head and sends the reply.
    explicit ByteServer(std::string reply) {
        auto listener = platform::TcpListener::onLoopback();
        // ASSERT macros cannot be used in a constructor, hence EXPECT and a return. Port 0 and no
        // thread are left, a state the destructor can handle.
        EXPECT_TRUE(listener) << listener.error().text();
        if (!listener) return;
        port_ = listener->port();
        // The listener and the reply move into the thread and live as long as it runs. It also
        // holds this, so the object must stay where it is until the join.
        thread_ = std::thread([this, l = std::move(*listener), reply = std::move(reply)]() mutable {
            bool retry = false;
            auto c = l.accept(&retry);
            // Set even when accept failed: from here on nobody waits for a connection, and the
            // destructor need not make one.
            served_ = true;
            if (!c) return;
            std::string request;
            char buf[4096];
            // Searches the whole text so far, since the blank line may be split over two reads. A
            // body after it is not waited for. If the client closes or stays silent for 5 seconds,
            // the reply is sent all the same.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto r = c->read(buf, sizeof buf, 5000ms);
                if (r.status != platform::TcpConnection::ReadStatus::Data) break;
                request.append(buf, r.bytes);
            }
            (void)c->sendAll(reply);
            c->endSending();
        });
    }
    // The order matters: accept blocks until somebody connects, so joining first would wait for
    // ever if the test made no request. The join itself is needed because destroying a joinable
    // std::thread ends the program.
    ~ByteServer() {
        // A client that never came: one connection lets the listener go.
        if (!served_ && port_) (void)platform::httpSend(get(origin() + "/", 1000ms));
        if (thread_.joinable()) thread_.join();
    }
    ByteServer(const ByteServer&) = delete;
    ByteServer& operator=(const ByteServer&) = delete;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Takes a timeout of its own because the destructor only has to wake accept and ignores the
    // answer. Inside the class this name hides the free get below.
    static platform::HttpRequest get(const std::string& url, std::chrono::milliseconds timeout) {
        platform::HttpRequest r;
        r.url = url;
        r.timeout = timeout;
        return r;
    }
    // Stays 0 if the listener could not be opened; the destructor then makes no connection.
    int port_ = 0;
    // Atomic because the thread writes it while the destructor may be reading it.
    std::atomic<bool> served_{false};
    std::thread thread_;
};

// A plain GET with a limit of 10 seconds, far more than a local answer needs. Tests change the
// returned request for anything else.
platform::HttpRequest get(const std::string& url) {
    platform::HttpRequest r;
    r.url = url;
    r.timeout = 10s;
    return r;
}

TEST(HttpClient, AnswersCarryStatusLineAndBody) {
    FakeServer server;
    server.on("GET", "/a", Reply::json(201, R"({"x":1})"));
    server.on("GET", "/missing", Reply::text(404, "<html>nope</html>"));
    auto ok = platform::httpSend(get(server.origin() + "/a"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 201);
    EXPECT_EQ(ok->statusLine, "201 Created");
    EXPECT_EQ(ok->body, R"({"x":1})");
    // The body {"x":1} is 7 bytes long.
    EXPECT_EQ(ok->bodyBytes, 7);

    auto missing = platform::httpSend(get(server.origin() + "/missing"));
    // A 404 is still an answer: the result holds a value, and the caller has to look at the
    // status.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->statusLine, "404 Not Found");
}

// The client adds neither Expect nor Content-Type by itself, so a caller whose body has a type
// must name it in the headers.
TEST(HttpClient, PostSendsTheBodyAndOnlyTheGivenHeaders) {
    FakeServer server;
    server.on("POST", "/p", Reply::json(200, "{}"));
    platform::HttpRequest r = get(server.origin() + "/p");
    r.method = "POST";
    // Past the size at which libcurl would ask for "100 Continue".
    r.body = std::string(2 * 1024 * 1024, 'b');
    r.headers = {{"X-One", "1"}};
    ASSERT_TRUE(platform::httpSend(r));
    auto got = server.requests("/p");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, *r.body);
    // Sent as X-One and found as x-one: the fake server looks names up without regard to case.
    EXPECT_EQ(got[0].header("x-one"), "1");
    EXPECT_FALSE(got[0].has("expect"));
    EXPECT_FALSE(got[0].has("content-type")) << "libcurl's form type must not stand in";
}

TEST(HttpClient, FollowsRedirectsToTheLastAnswer) {
    FakeServer server;
    server.on("GET", "/old", Reply::redirect("/mid"));
    server.on("GET", "/mid", Reply::redirect("/new", 307));
    server.on("GET", "/new", Reply::json(200, "final"));
    auto got = platform::httpSend(get(server.origin() + "/old"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->statusLine, "200 OK");
    EXPECT_EQ(got->body, "final");
    // One request for each hop. The two redirects stay invisible to the caller, who sees only the
    // last status, status line and body.
    EXPECT_EQ(server.requests().size(), 3u);
}

// An origin is scheme, host and port together. The token may follow a redirect only while all
// three stay the same, and once dropped it stays dropped.
TEST(HttpClient, TheTokenGoesOnlyToItsOriginAcrossRedirects) {
    FakeServer home, other;
    const std::string otherHost = "http://localhost:" + std::to_string(home.port());
    struct Row {
        const char* name;
        std::vector<std::pair<FakeServer*, std::string>> hops;  // where each redirect leads, then the answer
        bool tokenAtTheEnd;
    } rows[] = {
        {"the same origin", {{&home, "/same-end"}}, true},
        {"another port", {{&other, "/port-end"}}, false},
        {"another host on the same port", {{&home, "/host-end"}}, false},
        {"back at the origin after leaving it", {{&other, "/away"}, {&home, "/back-end"}}, false},
    };
    // Builds the chain hop by hop. For the last row, home sends /start-back-end to other's /away,
    // that leads to home's /back-end, and /back-end answers "landed".
    for (const Row& row : rows) {
        // Made from the row's last path, so each row has a start of its own on the shared home
        // server.
        const std::string start = std::string("/start-") + row.hops.back().second.substr(1);
        std::string from = start;
        FakeServer* at = &home;
        for (const auto& [server, path] : row.hops) {
            std::string target = server->origin() + path;
            // The hop names only a server, so the other host name is put in here, chosen by the
            // row's name. Renaming that row without changing this line would turn it into a
            // same-origin redirect.
            if (std::string(row.name) == "another host on the same port") target = otherHost + path;
            at->on("GET", from, Reply::redirect(target));
            at = server;
            from = path;
        }
        // After the loop, at and from name the last stop, which gives the answer and whose record
        // is checked below.
        at->on("GET", from, Reply::json(200, "landed"));
        platform::HttpRequest r = get(home.origin() + start);
        // Lower case on purpose: the header must be recognised however it is written. X-Other
        // shows that the other headers survive each hop.
        r.headers = {{"authorization", "Bearer svl_Secret1"}, {"X-Other", "kept"}};
        auto got = platform::httpSend(r);
        ASSERT_TRUE(got) << row.name << ": " << got.error().text();
        EXPECT_EQ(got->body, "landed") << row.name;
        auto landed = at->requests(from);
        ASSERT_EQ(landed.size(), 1u) << row.name;
        EXPECT_EQ(landed[0].has("authorization"), row.tokenAtTheEnd) << row.name;
        EXPECT_EQ(landed[0].header("x-other"), "kept") << row.name;
        // The list of other grows over the rows, so earlier requests are simply checked again.
        for (const auto& seen : other.requests())
            EXPECT_FALSE(seen.has("authorization")) << row.name << ": another origin got the token at " << seen.path;
    }
}

// Each Location is resolved against the address that sent it. From /a/b/next, "../up?x=1#part"
// gives /a/up?x=1, as a fragment is not sent; "//host" keeps the scheme, and "/c/./d" becomes
// /c/d.
TEST(HttpClient, RedirectsAreReadAgainstTheAddressTheyCameFrom) {
    FakeServer server;
    server.on("GET", "/a/b/start", Reply::redirect("next"));
    server.on("GET", "/a/b/next", Reply::redirect("../up?x=1#part"));
    server.on("GET", "/a/up", Reply::redirect("//127.0.0.1:" + std::to_string(server.port()) + "/c/./d"));
    server.on("GET", "/c/d", Reply::redirect("e?q=2", 303));
    server.on("GET", "/c/e", Reply::json(200, "there"));
    auto got = platform::httpSend(get(server.origin() + "/a/b/start"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, "there");
    std::vector<std::string> targets;
    // The target includes the query, while the answers above are registered by path alone.
    for (const auto& seen : server.requests()) targets.push_back(seen.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/a/b/start", "/a/b/next", "/a/up?x=1", "/c/d", "/c/e?q=2"}));

    // A redirect to itself is followed a limited number of times, then given up.
    server.on("GET", "/loop", Reply::redirect("/loop"));
    auto loop = platform::httpSend(get(server.origin() + "/loop"));
    // Giving up is an error that speaks of redirects, not a result with the last redirect's
    // status.
    ASSERT_FALSE(loop) << "got status " << loop->status;
    EXPECT_NE(loop.error().text().find("redirect"), std::string::npos) << loop.error().text();
}

// After a 303 the client asks again with GET and no body, while a 307 repeats the method and the
// body unchanged.
TEST(HttpClient, A303TurnsAPostIntoAGetAnd307KeepsIt) {
    FakeServer server;
    server.on("POST", "/see", Reply::redirect("/after-see", 303));
    server.on("GET", "/after-see", Reply::json(200, "seen"));
    server.on("POST", "/keep", Reply::redirect("/after-keep", 307));
    server.on("POST", "/after-keep", Reply::json(200, "kept"));
    for (const char* path : {"/see", "/keep"}) {
        platform::HttpRequest r = get(server.origin() + path);
        r.method = "POST";
        r.body = "payload";
        auto got = platform::httpSend(r);
        ASSERT_TRUE(got) << path << ": " << got.error().text();
        EXPECT_EQ(got->status, 200) << path;
    }
    auto seen = server.requests("/after-see");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    auto kept = server.requests("/after-keep");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].body, "payload");
}

// The first server did answer, but its redirect is not handed back in place of the answer that
// could not be fetched.
TEST(HttpClient, ARedirectToNowhereIsNoAnswer) {
    FakeServer server;
    server.on("GET", "/old", Reply::redirect("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x"));
    auto got = platform::httpSend(get(server.origin() + "/old"));
    ASSERT_FALSE(got) << "got status " << got->status;
}

TEST(HttpClient, ARefusedConnectionIsAnError) {
    auto got = platform::httpSend(get("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/"));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().text().empty());
}

TEST(HttpClient, BodyStopsAtTheCap) {
    FakeServer server;
    server.on("GET", "/big", Reply::json(200, std::string(100000, 'z')));
    struct Row {
        const char* name;
        // Zero is a real cap that keeps nothing, while -1 means no cap.
        std::int64_t cap;
        std::size_t want;
    } rows[] = {{"below the body", 10, 10}, {"exactly the body", 100000, 100000},
                {"above the body", 200000, 100000}, {"zero", 0, 0}, {"no cap", -1, 100000}};
    for (const Row& row : rows) {
        platform::HttpRequest r = get(server.origin() + "/big");
        r.maxBody = row.cap;
        auto got = platform::httpSend(r);
        ASSERT_TRUE(got) << row.name << ": " << got.error().text();
        EXPECT_EQ(got->status, 200) << row.name;
        EXPECT_EQ(got->body.size(), row.want) << row.name;
        // Counts the bytes delivered, not the length that the server announced: with a cap of 10
        // on the 100000-byte body it is 10. Reaching the cap is no error.
        EXPECT_EQ(got->bodyBytes, static_cast<std::int64_t>(row.want)) << row.name;
    }
}

// Once the status has arrived, a time-out gives a result with the bytes received so far, here 123
// of 1000. A result alone therefore does not show that the body is complete.
TEST(HttpClient, ABodyThatStallsEndsAtTheTimeOutWithWhatArrived) {
    FakeServer server;
    Reply stall = Reply::json(200, std::string(1000, 's'));
    stall.stallAfter = 123;
    server.on("GET", "/stall", stall);
    platform::HttpRequest r = get(server.origin() + "/stall");
    r.timeout = 300ms;
    auto got = platform::httpSend(r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::string(123, 's'));
}

TEST(HttpClient, ATimeOutBeforeTheStatusIsAnError) {
    FakeServer server;
    Reply held = Reply::json(200, "late");
    held.hold = true;
    server.on("GET", "/held", held);
    platform::HttpRequest r = get(server.origin() + "/held");
    r.timeout = 200ms;
    auto got = platform::httpSend(r);
    // Lets the held answer go before the assertions, since a failing ASSERT would leave the test
    // at once.
    server.release();
    ASSERT_FALSE(got);
    // Without its first letter the text matches both "Timed out" and "timed out".
    EXPECT_NE(got.error().text().find("imed out"), std::string::npos) << got.error().text();
}

TEST(HttpClient, StreamsTheBodyWhenAsked) {
    FakeServer server;
    std::string big;
    // The letters run through the alphabet, so a lost piece or two swapped ones would show, which
    // a single repeated letter would hide.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
    server.on("GET", "/s", Reply::json(200, big));

    platform::HttpRequest r = get(server.origin() + "/s");
    std::string streamed;
    int pieces = 0;
    // Returning true asks for the next piece. The piece is only a view, so the text is copied
    // during the call.
    r.onBody = [&](std::string_view piece) {
        streamed.append(piece);
        ++pieces;
        return true;
    };
    auto got = platform::httpSend(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(streamed, big);
    EXPECT_TRUE(got->body.empty());
    EXPECT_EQ(got->bodyBytes, static_cast<std::int64_t>(big.size()));
    // A single piece would mean that the body had been gathered first and not streamed.
    EXPECT_GT(pieces, 1);

    std::size_t seen = 0;
    // Returning false ends the transfer. The refused piece still counts: bodyBytes equals what the
    // callback has seen.
    r.onBody = [&](std::string_view piece) {
        seen += piece.size();
        return false;  // enough
    };
    auto stopped = platform::httpSend(r);
    ASSERT_TRUE(stopped) << "stopping is the caller's choice, not a failure";
    EXPECT_LT(seen, big.size());
    EXPECT_EQ(stopped->bodyBytes, static_cast<std::int64_t>(seen));
}

TEST(HttpClient, TheFinalStatusComesOnceBeforeTheBody) {
    FakeServer server;
    server.on("GET", "/gone", Reply::json(404, std::string(100000, 'e')));
    server.on("GET", "/moved", Reply::redirect("/file"));
    server.on("GET", "/file", Reply::json(200, "content"));
    server.on("GET", "/empty", Reply::json(200, ""));

    struct Case {
        const char* path;
        // What onResponse returns. False means that onBody gets nothing, as for the 404 with its
        // 100000 bytes.
        bool accept;
        int status;
        const char* body;
    };
    for (const Case& c : {Case{"/gone", false, 404, ""}, Case{"/moved", true, 200, "content"},
                          Case{"/empty", true, 200, ""}}) {
        SCOPED_TRACE(c.path);
        platform::HttpRequest r = get(server.origin() + c.path);
        std::vector<int> announced;
        std::string streamed;
        // Called for the final answer alone: /moved announces just 200 and not its redirect, and
        // /empty announces its status although no body follows.
        r.onResponse = [&](int status) {
            announced.push_back(status);
            EXPECT_TRUE(streamed.empty()) << "before the first piece";
            return c.accept;
        };
        r.onBody = [&](std::string_view piece) {
            streamed.append(piece);
            return true;
        };
        auto got = platform::httpSend(r);
        ASSERT_TRUE(got) << "declining the body is not a failure";
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(announced, std::vector<int>{c.status});
        EXPECT_EQ(streamed, c.body);
    }
}

TEST(HttpClient, RequestsThatCannotBeFormedAreNeverSent) {
    FakeServer server;
    const std::string o = server.origin();
    struct Row {
        const char* name;
        std::string url;
        // A line break inside a value would start a header line of its own, so such a request is
        // refused as a whole and not sent without the header.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method = "GET";
    } rows[] = {
        {"space in the path", o + "/a b", {}},
        {"line feed in the path", o + "/a\nb", {}},
        {"no scheme", "127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
        {"other scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
        {"file scheme", "file:///etc/passwd", {}},
        {"empty", "", {}},
        {"not a URL", "::::", {}},
        {"header value ending its line", o + "/x", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
        {"header name with a colon", o + "/x", {{"A:B", "1"}}},
        {"method with a space", o + "/x", {}, "GET /y"},
    };
    for (const Row& row : rows) {
        platform::HttpRequest r = get(row.url);
        r.headers = row.headers;
        r.method = row.method;
        auto got = platform::httpSend(r);
        EXPECT_FALSE(got) << row.name;
        if (!got) {
            EXPECT_FALSE(got.error().text().empty()) << row.name;
        }
    }
    // Checked after all rows: no refused request reached the server, not even in part.
    EXPECT_TRUE(server.requests().empty());
    // Returns the problem, if any, so false is the good outcome here and true means the address
    // was refused.
    EXPECT_FALSE(platform::checkHttpUrl(o + "/fine?q=1"));
    EXPECT_TRUE(platform::checkHttpUrl(o + "/a b"));
}

TEST(HttpClient, MissingOrUnprintableReasonPhrasesFallBackToTheStandardOne) {
    struct Row {
        const char* name;
        std::string statusLine;
        int status;
        // The server's own phrase is kept if it can be printed, even an unusual one. Otherwise the
        // standard phrase for the code steps in, and 299, which has none, gives the bare number.
        std::string want;
    } rows[] = {
        {"no reason", "HTTP/1.1 404", 404, "404 Not Found"},
        {"no reason, trailing space", "HTTP/1.1 503 ", 503, "503 Service Unavailable"},
        {"own reason", "HTTP/1.1 404 Gone Fishing", 404, "404 Gone Fishing"},
        {"unknown code, no reason", "HTTP/1.1 299", 299, "299"},
        {"reason not UTF-8", "HTTP/1.1 400 \xff\xfe", 400, "400 Bad Request"},
        {"reason with a control byte", "HTTP/1.1 400 a\x01z", 400, "400 Bad Request"},
        {"HTTP/1.0", "HTTP/1.0 200", 200, "200 OK"},
    };
    for (const Row& row : rows) {
        // The length matches "hi", and the connection is closed because each ByteServer serves
        // only one.
        ByteServer raw(row.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
        auto got = platform::httpSend(get(raw.origin() + "/x"));
        EXPECT_TRUE(got) << row.name << ": " << got.error().text();
        // Moves on to the next row instead of leaving the test; raw is torn down and its thread
        // joined at the end of each turn.
        if (!got) continue;
        EXPECT_EQ(got->status, row.status) << row.name;
        EXPECT_EQ(got->statusLine, row.want) << row.name;
        EXPECT_EQ(got->body, "hi") << row.name;
    }
}

TEST(HttpClient, GarbageInsteadOfAnAnswerIsAnError) {
    for (std::string junk : {std::string("hello\r\n\r\n"), std::string(""), std::string("HTTP/1.1 abc\r\n\r\n")}) {
        ByteServer raw(junk);
        auto got = platform::httpSend(get(raw.origin() + "/x"));
        // Accepts an error or a result without a positive status. The three cases are text with no
        // status line, a connection closed without a byte, and a code that is not a number.
        EXPECT_FALSE(got && got->status > 0) << "junk: " << junk;
    }
}

}  // namespace
}  // namespace sorvel
