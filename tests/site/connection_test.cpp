// The connection layer against clients that a browser or an agent would
// never be: silent, trickling, idle, oversized or malformed heads, ranges.
// Every wait has a bound of a few seconds, on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "site/web_server.h"
#include "tests/site/raw_client.h"
#include "tests/site/site_fixture.h"

namespace sorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 4s;

// Connections that say nothing, accepted in the order they came: the first
// has been idle longest.
std::vector<std::unique_ptr<RawClient>> silentConnections(const RunningSite& site, int n) {
    std::vector<std::unique_ptr<RawClient>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<RawClient>(site.port()));
    return out;
}

site::http::Limits quickLimits() {
    site::http::Limits l;
    l.headTime = 600ms;
    l.idleTime = 300ms;
    return l;
}

const std::string kGet = "GET /api/client-info HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(SiteConnections, AHeadThatTricklesInIsCutAtItsDeadlineFromTheStart) {
    RunningSite site(quickLimits());
    RawClient slow(site.port());
    ASSERT_TRUE(slow.send("GET /api/client-info HTTP/1.1\r\n"));
    // A byte every 50 ms: a read time-out that starts again with each byte
    // would never end this connection.
    const auto start = std::chrono::steady_clock::now();
    while (!slow.closed() && std::chrono::steady_clock::now() - start < kBound) {
        slow.send("X");
        slow.read(50ms);
    }
    EXPECT_TRUE(slow.closed()) << "still open after " << kBound.count() << " s of trickling";
}

TEST(SiteConnections, AnIdleKeptAliveConnectionIsClosedAndAnActiveOneIsNot) {
    RunningSite site(quickLimits());
    RawClient idle(site.port());
    ASSERT_TRUE(idle.send(kGet));
    EXPECT_EQ(statusOf(idle.readAnswer(kBound)), 200);
    EXPECT_TRUE(idle.waitClosed(kBound));

    // Requests following each other keep a connection open past the idle time.
    RawClient busy(site.port());
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(busy.send(kGet)) << "request " << i;
        EXPECT_EQ(statusOf(busy.readAnswer(kBound)), 200) << "request " << i;
        busy.read(100ms);
        ASSERT_FALSE(busy.closed()) << "request " << i;
    }
}

TEST(SiteConnections, SilentConnectionsCostNoWorkerAndTheCapClosesTheLongestIdle) {
    site::http::Limits limits;
    limits.maxConnections = 40;
    RunningSite site(limits);  // 8 workers
    auto silent = silentConnections(site, 40);
    // Each would hold one of the eight workers if a connection took one.
    for (int i = 0; i < 20; ++i) {
        httplib::Client c(site.origin());
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(2, 0);
        auto res = c.Get("/api/client-info");
        ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
    // Room was made by closing the silent connections opened first.
    EXPECT_TRUE(silent.front()->waitClosed(kBound));
    silent.back()->read(100ms);
    EXPECT_FALSE(silent.back()->closed());
}

// A flood at the cap pays one look at every connection for a sixteenth of
// them, not one per connection it brings.
TEST(SiteConnections, AtTheCapTheLongestIdleGoTogetherAndTheNewestStay) {
    site::http::Limits limits;
    limits.maxConnections = 64;
    RunningSite site(limits);
    auto silent = silentConnections(site, 64);
    RawClient one(site.port());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(silent[i]->waitClosed(kBound)) << "connection " << i;
    for (int i = 4; i < 64; ++i) {
        silent[i]->read(i == 4 ? 100ms : 0ms);
        EXPECT_FALSE(silent[i]->closed()) << "connection " << i;
    }
}

TEST(SiteConnections, AtTheCapAnAgentBetweenItsRequestsKeepsItsConnectionAndATrickleGoes) {
    site::http::Limits limits;
    limits.maxConnections = 20;
    RunningSite site(limits);
    std::vector<std::unique_ptr<RawClient>> slow;
    auto trickler = [&] {
        slow.push_back(std::make_unique<RawClient>(site.port()));
        slow.back()->send("GET /api/client-info HTTP/1.1\r\nX-Slow: ");
    };
    for (int i = 0; i < 19; ++i) trickler();
    RawClient agent(site.port());
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(agent.send(kGet)) << "request " << i;
        ASSERT_EQ(statusOf(agent.readAnswer(kBound)), 200) << "request " << i;
        trickler();  // one more at the cap: someone must go
    }
    std::size_t closed = 0;
    for (auto& c : slow) {
        c->read(20ms);
        closed += c->closed();
    }
    EXPECT_GE(closed, 5u) << "the trickles made room";
}

TEST(SiteConnections, ConnectionsComingAndGoingAtTheCapNeverStopTheSite) {
    site::http::Limits limits;
    limits.maxConnections = 64;
    RunningSite site(limits);
    // Closing ones and arriving ones meet in the cap's choice of whom to close.
    auto open = silentConnections(site, 64);
    std::vector<std::thread> churn;
    for (int t = 0; t < 8; ++t) {
        churn.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                RawClient c(site.port());
                if (i % 2) c.send("GET /api/client-info HTTP/1.1\r\n");
            }
        });
    }
    for (auto& t : churn) t.join();
    httplib::Client c(site.origin());
    c.set_read_timeout(2, 0);
    auto res = c.Get("/api/client-info");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
}

struct HeadCase {
    const char* what;
    std::string head;
    int status;
};

TEST(SiteConnections, OversizedAndMalformedHeadsAreRefusedAndTheConnectionCloses) {
    RunningSite site;
    std::string many = "GET /signin HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
    std::string huge = "GET /signin HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 10; ++i) huge += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
    const HeadCase cases[] = {
        {"a head over 64 KiB", huge + "\r\n", 431},
        {"200 header lines", many + "\r\n", 431},
        {"a bare CR inside a value", "GET /signin HTTP/1.1\r\nHost: x\r\nX-A: one\rtwo\r\n\r\n", 400},
        {"a folded header line", "GET /signin HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
        {"a line ended by a bare LF", "GET /signin HTTP/1.1\r\nHost: x\nX-A: one\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(site.port());
        raw.send(c.head);
        const std::string answer = raw.readAnswer(kBound);
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
        EXPECT_TRUE(raw.waitClosed(kBound));
    }
}

TEST(SiteConnections, AHeadThatNeverEndsIsRefusedAfter64KiB) {
    RunningSite site;
    RawClient raw(site.port());
    raw.send("GET /signin HTTP/1.1\r\nHost: x\r\n");
    const std::string line = "X-Pad: " + std::string(8000, 'a') + "\r\n";
    std::size_t sent = 0;
    std::string answer;
    // Sent as a client that also reads would: whatever fits, then a look.
    const auto start = std::chrono::steady_clock::now();
    while (statusOf(answer) == 0 && !raw.closed() && std::chrono::steady_clock::now() - start < kBound) {
        sent += raw.sendSome(line);
        answer += raw.read(1ms);
    }
    answer += raw.readAnswer(kBound);
    EXPECT_EQ(statusOf(answer), 431);
    // What it sends on is read and dropped for a moment, then the site closes.
    EXPECT_TRUE(raw.waitClosed(kBound));
}

TEST(SiteConnections, RangesAreNotServed) {
    RunningSite site;
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 500; ++i) ranges += ",0-";
    httplib::Client c(site.origin());
    auto whole = c.Get("/static/site.css");
    ASSERT_TRUE(whole && whole->status == 200);
    for (const char* path : {"/static/site.css", "/signin"}) {
        SCOPED_TRACE(path);
        for (const std::string& range : {ranges, std::string("bytes=0-9")}) {
            auto res = c.Get(path, {{"Range", range}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_FALSE(res->has_header("Content-Range"));
            EXPECT_EQ(res->get_header_value("Content-Type").find("multipart"), std::string::npos);
            if (std::string(path) == "/static/site.css") {
                EXPECT_EQ(res->body, whole->body);
            }
        }
    }
}

TEST(SiteConnections, PipelinedRequestsAreAnsweredInOrder) {
    RunningSite site;
    RawClient raw(site.port());
    raw.send(kGet + "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n" + kGet);
    std::string all;
    for (int i = 0; i < 20 && all.find("HTTP/1.1", all.rfind("HTTP/1.1 404") + 1) == std::string::npos; ++i)
        all += raw.read(100ms);
    const std::size_t first = all.find("HTTP/1.1 200"), second = all.find("HTTP/1.1 404"),
                      third = all.find("HTTP/1.1 200", second == std::string::npos ? 0 : second);
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_LT(first, second) << all;
    EXPECT_NE(third, std::string::npos) << all;
}

}  // namespace
}  // namespace sorvel::test
