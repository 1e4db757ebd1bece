// The real agent checking in while other clients hold connections open:
// silent ones, ones trickling a head in, idle kept-alive ones. None of them
// may cost the agent its answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json_record.h"
#include "tests/site/raw_client.h"
#include "tests/site/site_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"

namespace sorvel::test {
namespace {

using namespace std::chrono_literals;

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// Sends one more byte of an unfinished head on each connection, a few times
// a second, until it ends.
class Trickle {
public:
    explicit Trickle(std::vector<std::unique_ptr<RawClient>>& clients)
        : thread_([this, &clients] {
              std::unique_lock lock(mutex_);
              while (!cv_.wait_for(lock, 200ms, [this] { return done_; }))
                  for (auto& c : clients) c->sendSome("X");
          }) {}
    ~Trickle() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(SiteUnderSlowClients, TheRealAgentChecksWhileSilentTricklingAndIdleConnectionsStayOpen) {
    Sandbox sb;
    addCrontab(sb);
    const std::string data = sb.root() + "/site-data", junk = sb.root() + "/junk";
    writeOldFile(junk + "/a.tmp", 100);
    const std::string rules = sb.root() + "/rules.json";
    writeText(rules, json::dump(json::Value{
                         {"version", "slow"},
                         {"neverTouch", json::Value::array()},
                         {"system", json::Value::array({json::Value{{"id", "temp"},
                                                                    {"name", "Temporary files"},
                                                                    {"tier", "safe"},
                                                                    {"paths", json::Value::array({junk})},
                                                                    {"include", json::Value::array({"*.tmp"})}}})}}));
    ASSERT_EQ(siteCommand(data, {"rules", rules}).status, 0);
    SiteProcess site(data);  // its 16 handler threads, as shipped
    const int port = portOf(site.origin());

    std::vector<std::unique_ptr<RawClient>> silent, slow, idle;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawClient>(port));
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("GET /api/client-info HTTP/1.1\r\nHost: x\r\n");
    }
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        idle.back()->send("GET /api/client-info HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(statusOf(idle.back()->readAnswer(3s)), 200) << "kept-alive connection " << i;
    }
    Trickle trickle(slow);

    // An answer at once, not after some connection's time-out.
    httplib::Client probe(site.origin());
    probe.set_connection_timeout(3, 0);
    probe.set_read_timeout(3, 0);
    auto info = probe.Get("/api/client-info");
    ASSERT_TRUE(info) << httplib::to_string(info.error());
    EXPECT_EQ(info->status, 200);

    // Linking and a check, each request of the agent's on a fresh connection.
    auto code = siteCommand(data, {"code"});
    ASSERT_EQ(code.status, 0);
    auto connected = sb.run({"-server", site.origin(), "connect", code.out.substr(0, 9)});
    ASSERT_EQ(connected.status, 0) << connected.out << readText(sb.dataFile("sorvel.log"));
    auto checked = sb.run({"-force", "run"});
    EXPECT_EQ(checked.status, 0) << readText(sb.dataFile("sorvel.log"));

    auto pcs = json::parse(siteCommand(data, {"pcs"}).out);
    ASSERT_TRUE(pcs && pcs->size() == 1);
    EXPECT_EQ((*pcs)[0]["items"][0]["bytes"], 100);
    // None of them was answered, nor dropped for the agent's sake while there was room.
    for (auto& c : slow) EXPECT_EQ(c->read(1ms), "");
}

}  // namespace
}  // namespace sorvel::test
