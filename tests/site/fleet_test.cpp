// Several sorvel-site processes on one PostgreSQL database, as a fleet's
// site runs: the real agent against them, one port shared on purpose, and
// the database or a site process lost in the middle of the agents' writes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/json_record.h"
#include "platform/platform.h"
#include "tests/site/site_process.h"
#include "tests/site/store_backends.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"

namespace sorvel::test {
namespace {

std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// scripts/postgres of this source tree.
std::string postgresScript() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "postgres").string();
}

int portOf(const SiteProcess& site) { return std::stoi(site.origin().substr(site.origin().rfind(':') + 1)); }

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!postgresMissing().empty()) GTEST_SKIP() << postgresMissing();
        db = std::make_unique<PostgresDatabase>();
    }
    std::vector<std::string> on(std::vector<std::string> more = {}) const {
        more.insert(more.begin(), {"-db", db->uri()});
        return more;
    }
    CommandRun console(std::vector<std::string> args, const std::string& input = "") {
        return siteCommand(sb.root() + "/unused", on(std::move(args)), input);
    }
    json::Value pcs() {
        auto r = console({"pcs"});
        auto v = json::parse(r.out);
        EXPECT_TRUE(v) << r.out << r.err;
        return v ? *v : json::Value::array();
    }
    std::string logText() const { return readText(sb.dataFile("sorvel.log")); }

    static constexpr const char* kPassword = "the owner's long password";
    Sandbox sb;
    std::unique_ptr<PostgresDatabase> db;
};

TEST_F(Fleet, TwoSiteProcessesOnOneDatabaseBehaveAsOneSite) {
    addCrontab(sb);
    const std::string junk = sb.root() + "/junk";
    writeOldFile(junk + "/a.tmp", 100);
    writeOldFile(junk + "/keep.txt", 7);
    const std::string rules = sb.root() + "/rules.json";
    writeText(rules, tempFilesRules("fleet", junk));
    ASSERT_EQ(console({"rules", rules}).status, 0);
    ASSERT_EQ(console({"password"}, kPassword + std::string("\n")).status, 0);
    SiteProcess a(sb.root() + "/a", on()), b(sb.root() + "/b", on());

    // A code from the console pairs on site b; the PC is on a's list at once.
    auto code = console({"code"});
    ASSERT_EQ(code.status, 0) << code.err;
    auto connected = sb.run({"-server", b.origin(), "connect", code.out.substr(0, 9)});
    ASSERT_EQ(connected.status, 0) << connected.out << logText();
    const json::Value list = pcs();
    ASSERT_EQ(list.size(), 1u);
    const std::int64_t pc = list[0]["id"];
    EXPECT_GT(list[0]["lastCheck"].get<std::int64_t>(), 0);

    // Signed in on a, the session and its form token work on b.
    httplib::Client webA(a.origin()), webB(b.origin());
    auto signin = webA.Post("/signin", httplib::Params{{"password", kPassword}});
    ASSERT_TRUE(signin && signin->status == 303) << (signin ? signin->body : "");
    const std::string cookie = firstMatch(signin->get_header_value("Set-Cookie"), "(sorvel_session=[0-9a-f]+)");
    const httplib::Headers session = {{"Cookie", cookie}};
    auto page = webB.Get("/pc/" + std::to_string(pc), session);
    ASSERT_TRUE(page && page->status == 200);
    const std::string form = firstMatch(page->body, "name=\"form\" value=\"([0-9a-f]+)\"");
    ASSERT_FALSE(form.empty());
    auto tick = webB.Post("/pc/" + std::to_string(pc) + "/clean", session,
                          httplib::Params{{"form", form}, {"item", "temp"}});
    ASSERT_TRUE(tick && tick->status == 303) << (tick ? tick->body : "");
    // One waiting job per PC holds across both processes.
    auto again = webA.Post("/pc/" + std::to_string(pc) + "/clean", session,
                           httplib::Params{{"form", form}, {"item", "temp"}});
    ASSERT_TRUE(again);
    EXPECT_NE(again->status, 303);
    EXPECT_EQ(pcs()[0]["jobs"].size(), 1u);

    // The agent's next check (on b) cleans; the result is on a's page.
    auto run = sb.run({"run"});
    EXPECT_EQ(run.status, 0) << logText();
    EXPECT_FALSE(exists(junk + "/a.tmp"));
    EXPECT_TRUE(exists(junk + "/keep.txt"));
    page = webA.Get("/pc/" + std::to_string(pc), session);
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("temp removed 1 of 1"), std::string::npos);

    // Wrong passwords on a hold the address back on b too.
    for (int i = 0; i < 5; ++i) {
        auto wrong = webA.Post("/signin", httplib::Params{{"password", "guess " + std::to_string(i)}});
        ASSERT_TRUE(wrong && wrong->status == 401);
    }
    auto held = webB.Post("/signin", httplib::Params{{"password", kPassword}});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
}

TEST_F(Fleet, APortIsSharedOnlyWhenEveryProcessAsksAndTheOthersServeOnWhenOneIsKilled) {
    auto first = std::make_unique<SiteProcess>(sb.root() + "/a", on({"-share-port"}));
    const std::string listen = "127.0.0.1:" + std::to_string(portOf(*first));
    // Without the flag, a second site on the port is refused as before.
    try {
        SiteProcess refused(sb.root() + "/b", on({"-listen", listen}));
        ADD_FAILURE() << "a second site took a port in use without -share-port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    SiteProcess second(sb.root() + "/c", on({"-listen", listen, "-share-port"}));
    EXPECT_EQ(second.origin(), first->origin());

    httplib::Client web(first->origin());
    for (int i = 0; i < 20; ++i) {
        auto res = web.Get("/signin");
        ASSERT_TRUE(res && res->status == 200) << i;
    }
    first->kill();
    // The system now hands every new connection to the one left.
    for (int i = 0; i < 20; ++i) {
        httplib::Client fresh(second.origin());
        auto res = fresh.Get("/signin");
        ASSERT_TRUE(res && res->status == 200) << "after the kill, try " << i;
    }
}

TEST(NginxSample, TheSampleConfigurationPassesNginxsOwnCheck) {
    std::string nginx = platform::findOnPath("nginx");
    if (nginx.empty() && exists("/usr/sbin/nginx")) nginx = "/usr/sbin/nginx";
    if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    Sandbox sb;
    const std::string repo = std::filesystem::path(postgresScript()).parent_path().parent_path().string();
    std::string sample = readText(repo + "/deploy/nginx/sorvel-site.conf");
    // The sample's certificate, made here, where the sample says to put it.
    const std::string tls = sb.root() + "/tls";
    std::filesystem::create_directories(tls);
    auto cert = platform::runAndWait({"openssl",
                                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                       "/CN=sorvel.example.org", "-keyout", tls + "/privkey.pem", "-out",
                                       tls + "/fullchain.pem"},
                                      {},
                                      {}});
    ASSERT_TRUE(cert && cert->exitStatus == 0) << (cert ? cert->output : cert.error().text());
    const std::string from = "/etc/sorvel-site/tls";
    ASSERT_NE(sample.find(from), std::string::npos);
    for (std::size_t at; (at = sample.find(from)) != std::string::npos;) sample.replace(at, from.size(), tls);
    writeText(sb.root() + "/sorvel-site.conf", sample);
    writeText(sb.root() + "/nginx.conf", "pid " + sb.root() + "/nginx.pid;\nerror_log " + sb.root() +
                                             "/error.log;\nevents {}\nhttp {\n    include " + sb.root() +
                                             "/sorvel-site.conf;\n}\n");
    auto checked = platform::runAndWait({nginx, {"-t", "-q", "-p", sb.root(), "-c", sb.root() + "/nginx.conf"}, {}, {}});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exitStatus, 0) << checked->output;
}

// The agents' reports while the database is killed and started again, and
// while one of two site processes is killed: every report acknowledged is
// kept, and the answers in between are 503 with the reason in "error".
TEST_F(Fleet, NoAcknowledgedWriteIsLostWhenTheDatabaseOrASiteProcessIsKilled) {
    // A cluster of this test's own, since it is killed.
    const std::string clusterDir = sb.root() + "/cluster";
    auto started = platform::runAndWait({postgresScript(), {"start", clusterDir}, {}, {}});
    ASSERT_TRUE(started && started->exitStatus == 0) << (started ? started->output : started.error().text());
    std::string uri = firstMatch(started->output, "(postgresql://[^\\s]+)");
    ASSERT_FALSE(uri.empty()) << started->output;
    struct Stop {
        std::string dir;
        ~Stop() { (void)platform::runAndWait({postgresScript(), {"stop", dir}, {}, {}}); }
    } stop{clusterDir};
    uri += "/postgres";
    auto a = std::make_unique<SiteProcess>(sb.root() + "/a", std::vector<std::string>{"-db", uri});
    SiteProcess b(sb.root() + "/b", {"-db", uri});

    // Eight PCs, paired through a code each.
    constexpr int kPcs = 8;
    std::vector<std::string> tokens;
    for (int i = 0; i < kPcs; ++i) {
        auto code = siteCommand(sb.root() + "/unused", {"-db", uri, "code"});
        ASSERT_EQ(code.status, 0) << code.err;
        httplib::Client c(b.origin());
        auto paired = c.Post("/api/agent/pair",
                             json::dump(json::Value{{"code", code.out.substr(0, 9)},
                                                    {"name", "pc" + std::to_string(i)},
                                                    {"client", json::Value{{"version", "1.3.0"}}}}),
                             "application/json");
        ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "");
        tokens.push_back(json::parse(paired->body)->at("Token"));
    }

    std::atomic<bool> done{false}, aAlive{true};
    std::atomic<int> acked{0}, refused{0}, other{0}, finished{0};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::string oddAnswer;
    const std::string originA = a->origin(), originB = b.origin();
    std::vector<std::thread> agents;
    for (int i = 0; i < kPcs; ++i) {
        agents.emplace_back([&, i] {
            // Within the reports kept per PC, so that every one must stay.
            for (int n = 0; !done && n < 150;) {
                const std::string mark = "pc" + std::to_string(i) + " report " + std::to_string(n);
                // Half the PCs on each site; a's go to b once a is killed, as
                // a load balancer would send them.
                httplib::Client c(i % 2 && aAlive ? originA : originB);
                c.set_connection_timeout(2);
                c.set_read_timeout(10);
                auto res = c.Post("/api/client-log", {{"Authorization", "Bearer " + tokens[i]}},
                                  json::dump(json::Value{{"trigger", "check-failed"},
                                                         {"version", "1.3.0"},
                                                         {"os", "linux"},
                                                         {"lines", json::Value::array({mark})}}),
                                  "application/json");
                std::lock_guard lock(mutex);
                if (res && res->status == 200) {
                    ++acked;
                    ++n;
                    acknowledged.insert(mark);
                } else if (res && res->status == 503 && res->body.find("\"error\"") != std::string::npos) {
                    ++refused;
                } else if (res) {
                    ++other;
                    oddAnswer = std::to_string(res->status) + " " + res->body;
                }
                // No answer at all: the killed site's connection, which an
                // agent takes for a site that cannot be reached.
            }
            ++finished;
        });
    }
    // Each phase is bounded, so that a site that never answers as it should
    // fails the test instead of holding it.
    auto waitFor = [&](const std::atomic<int>& counter, int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter < count && finished < kPcs && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return counter >= count;
    };
    struct Join {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~Join() {
            done = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join{done, agents};
    ASSERT_TRUE(waitFor(acked, 100));
    auto cluster = [&](const char* what) {
        auto r = platform::runAndWait({postgresScript(), {what, clusterDir}, {}, {}});
        return r && r->exitStatus == 0;
    };
    ASSERT_TRUE(cluster("kill"));
    EXPECT_TRUE(waitFor(refused, 20)) << "answers while the database is down: " << oddAnswer;
    ASSERT_TRUE(cluster("restart"));
    const int afterRestart = acked;
    ASSERT_TRUE(waitFor(acked, afterRestart + 100)) << "nothing acknowledged once the database was back";
    aAlive = false;
    a->kill();
    const int afterKill = acked;
    EXPECT_TRUE(waitFor(acked, afterKill + 100)) << "nothing acknowledged by b once a was killed";
    done = true;
    for (auto& t : agents) t.join();

    EXPECT_GE(refused, 20) << "the outage was answered 503";
    EXPECT_EQ(other, 0) << oddAnswer;
    EXPECT_GE(acked, afterKill + 100) << "served again once the database was back, and by b once a was gone";
    // Every acknowledged report is in the database. One that was written
    // but not acknowledged (its site killed before the answer) was sent
    // again and may be there twice, as an agent's would.
    std::string in;
    for (const auto& mark : acknowledged) in += (in.empty() ? "'[\"" : ", '[\"") + mark + "\"]'::bytea";
    auto kept = numberAt(uri, "SELECT count(DISTINCT lines) FROM reports WHERE lines IN (" + in + ")");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, static_cast<std::int64_t>(acknowledged.size()));
}

}  // namespace
}  // namespace sorvel::test
