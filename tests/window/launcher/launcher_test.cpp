// The interactive mode: one instance at a time, the window watcher's quit
// reasons, and a real app window. A test program of its own, since the
// control server it starts lives as long as its process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/connection.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/endpoints.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"
#include "window/control_server.h"
#include "window/launcher.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::readText;
using test::Sandbox;
using test::writeText;
namespace fs = std::filesystem;

void pause() { std::this_thread::sleep_for(20ms); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end; pause())
        if (done()) return true;
    return done();
}

bool logHas(const std::string& text) {
    for (const auto& line : logTail(kRecentLines))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Every process's command line on this machine, arguments joined by spaces.
std::vector<std::string> allCommandLines() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

UiInfo readUi(const Sandbox& sb) {
    UiInfo info;
    EXPECT_FALSE(json::decode(readText(sb.dataFile(kUiFile)), info));
    return info;
}

// build/sorvel in the interactive mode, as a process of its own (or a
// program that starts it, such as xvfb-run).
class Agent {
public:
    Agent(const Sandbox& sb, std::vector<std::pair<std::string, std::string>> env,
          std::string program = SORVEL_BINARY, std::vector<std::string> args = {})
        : sb_(sb) {
        auto started = platform::startProgram({std::move(program), std::move(args), std::move(env), {}});
        EXPECT_TRUE(started) << (started ? "" : started.error().text());
        if (started) program_ = *started;
        waiter_ = std::thread([this] {
            status_ = program_.pid ? platform::waitForExit(program_) : -1;
            ended_ = true;
        });
    }
    ~Agent() {
        if (!ended_) (void)platform::runAndWait({"kill", {"-9", std::to_string(program_.pid)}, {}, {}});
        waiter_.join();
    }
    bool serving() const {
        return waitUntil([&] { return exists(sb_.dataFile(kUiFile)) || ended_; }, 20s) && !ended_;
    }
    bool endsWithin(std::chrono::milliseconds limit) const {
        return waitUntil([&] { return ended_.load(); }, limit);
    }
    int status() const { return status_; }
    std::string log() const { return readText(sb_.dataFile(kLogFile)); }

private:
    const Sandbox& sb_;
    platform::StartedProgram program_;
    std::thread waiter_;
    std::atomic<bool> ended_{false};
    std::atomic<int> status_{-1};
};

// ------------------------------------------------------------ one instance

TEST(ExistingUI, WhatIsNotALiveInstanceIsNoInstance) {
    Sandbox sb;
    fs::create_directories(sb.dataDir());
    // Another program on a port: it answers every request with 200.
    httplib::Server other;
    other.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    const int otherPort = other.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { other.listen_after_bind(); });
    // A port where nothing listens any more: a killed instance's.
    httplib::Server gone;
    const int gonePort = gone.bind_to_any_port("127.0.0.1");
    gone.stop();
    const std::string key(32, 'a');
    struct Case {
        const char* name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"no JSON", "garbage{"},
        {"port 0", formatf("{\"port\":0,\"key\":\"%s\",\"pid\":1}", key)},
        {"a port out of range", formatf("{\"port\":70000,\"key\":\"%s\",\"pid\":1}", key)},
        {"a key of another length", formatf("{\"port\":%d,\"key\":\"abc\",\"pid\":1}", otherPort)},
        {"another program's port", formatf("{\"port\":%d,\"key\":\"%s\",\"pid\":1}", otherPort, key)},
        {"a killed instance's port", formatf("{\"port\":%d,\"key\":\"%s\",\"pid\":1}", gonePort, key)},
    };
    for (const auto& c : cases) {
        writeText(sb.dataFile(kUiFile), c.file);
        EXPECT_EQ(existingUI(), "") << c.name;
    }
    other.stop();
    serving.join();
}

TEST(Launcher, ASecondStartShowsTheFirstWindowAndTheKeyIsOnNoCommandLine) {
    Sandbox sb;
    const Agent first(sb, {{"SORVEL_NO_BROWSER", "1"}});
    ASSERT_TRUE(first.serving());
    const UiInfo ui = readUi(sb);
    ASSERT_EQ(ui.key.size(), 32u);

    // A browser that notes how it was started.
    const std::string args = sb.root() + "/browser-args";
    sb.addTool("chromium", "for a in \"$@\"; do echo \"$a\" >> \"" + args + "\"; done");
    const Agent second(sb, {});
    ASSERT_TRUE(second.endsWithin(20s));
    EXPECT_EQ(second.status(), 0);
    EXPECT_NE(second.log().find("app already open, showing it"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return exists(args); }, 10s));

    std::vector<std::string> given;
    std::istringstream in(readText(args));
    for (std::string a; std::getline(in, a);) given.push_back(a);
    const std::vector<std::string> fixed = {"--window-size=540,800", "--no-first-run", "--no-default-browser-check",
                                            "--disable-sync", "--disable-extensions",
                                            "--user-data-dir=" + sb.dataDir() + "/window",
                                            "--disable-background-timer-throttling"};
    ASSERT_EQ(given.size(), fixed.size() + 1 + (platform::isAdmin() ? 2 : 0));
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(given[i + 1], fixed[i]);
    if (platform::isAdmin()) {
        // Without the sandbox, and without the bar that would say so over the window.
        EXPECT_EQ(given[given.size() - 2], "--no-sandbox");
        EXPECT_EQ(given.back(), "--test-type");
    }
    // The window opens on a private page that forwards to the first
    // instance's address, the key in it and on no command line.
    EXPECT_EQ(given[0], "--app=file://" + sb.dataFile("launch.html"));
    EXPECT_EQ(test::modeOf(sb.dataFile("launch.html")), 0600u);
    EXPECT_NE(readText(sb.dataFile("launch.html")).find(formatf("http://127.0.0.1:%d/?k=%s", ui.port, ui.key)),
              std::string::npos);
    for (const auto& line : allCommandLines()) EXPECT_EQ(line.find(ui.key), std::string::npos) << line;
}

// -------------------------------------------------------------- watcher

class Watcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sandbox = new Sandbox;
        reports = new test::FakeServer;
        reports->on("POST", std::string(kClientLogPath), test::Reply::json(200, "{}"));
        setServerURL(reports->origin());
        auto served = serveUI();
        ASSERT_TRUE(served) << served.error().text();
        address = *served;
    }
    // The server goes on in the background; the environment goes back for
    // the tests that follow.
    static void TearDownTestSuite() { delete sandbox; }
    // A request from the page, with its key.
    static int get(const std::string& path) {
        platform::HttpRequest r;
        r.url = address.substr(0, address.find("/?")) + path;
        r.headers = {{"X-Key", address.substr(address.find("k=") + 2)}};
        auto answer = platform::httpSend(r);
        return answer ? answer->status : 0;
    }
    // Runs the watcher to its end on the test clock; the log line it ended with.
    static std::string watch(const std::vector<std::string>& quitLines) {
        waitForWindow();
        for (const auto& l : quitLines)
            if (logHas(l)) return l;
        return "none";
    }
    static inline Sandbox* sandbox = nullptr;
    static inline test::FakeServer* reports = nullptr;
    static inline std::string address;
};

const std::vector<std::string> kQuitLines = {"quitting: the app window never opened", "quitting: window closed",
                                             "quitting: window stopped answering"};

// In one test, in this order: lastPoll, once set, stays set.
TEST_F(Watcher, QuitsForEachReasonOnlyWhenNothingRuns) {
    const test::TestClock clock;

    // No poll ever: quits 180 s after the start, with a report.
    EXPECT_EQ(watch(kQuitLines), "quitting: the app window never opened");
    EXPECT_GT(clock.now() - startTime(), 180s);
    ASSERT_TRUE(reports->waitForRequests(1));
    EXPECT_NE(reports->requests(std::string(kClientLogPath)).at(0).body.find("window-never-opened"),
              std::string::npos);

    // A goodbye followed by a poll (a reload) keeps the window; the silence
    // after it ends the process.
    ASSERT_EQ(get("/s"), 200);
    ASSERT_EQ(get("/bye"), 200);
    ASSERT_EQ(get("/s"), 200);
    const auto polled = clock.now();
    EXPECT_EQ(watch({"quitting: window closed", "quitting: window stopped answering"}),
              "quitting: window stopped answering");
    EXPECT_GT(clock.now() - polled, 30s);
    EXPECT_LE(clock.now() - polled, 34s);

    // A goodbye that stays: more than 6 s later, and never while a workflow runs.
    std::atomic<bool> release{false};
    ASSERT_TRUE(startWork("scan", [&] {
        while (!release) pause();
    }));
    ASSERT_EQ(get("/s"), 200);
    ASSERT_EQ(get("/bye"), 200);
    const auto bye = clock.now();
    std::atomic<bool> quit{false};
    std::thread watcher([&] {
        waitForWindow();
        quit = true;
    });
    // The watcher keeps looking, far past both limits, while the work runs.
    ASSERT_TRUE(waitUntil([&] { return clock.now() - bye > 60s; }, 10s));
    EXPECT_FALSE(quit);
    release = true;
    watcher.join();
    EXPECT_TRUE(logHas("quitting: window closed"));
}

// ------------------------------------------------------------ a real window

TEST(RealWindow, ClosingTheWindowEndsTheApp) {
    const std::string xvfb = platform::findOnPath("xvfb-run"), chromium = platform::findOnPath("chromium");
    if (xvfb.empty() || chromium.empty()) GTEST_SKIP() << "needs xvfb-run and chromium (scripts/setup installs them)";
    Sandbox sb;
    const Agent agent(sb, {}, xvfb, {"-a", SORVEL_BINARY});
    ASSERT_TRUE(agent.serving());
    ASSERT_TRUE(waitUntil([&] { return agent.log().find("app window opened with chromium") != std::string::npos; }, 20s))
        << agent.log();
    // Long enough for the page to load and poll a few times.
    std::this_thread::sleep_for(8s);
    const UiInfo ui = readUi(sb);
    for (const auto& line : allCommandLines()) EXPECT_EQ(line.find(ui.key), std::string::npos) << line;
    ASSERT_FALSE(agent.endsWithin(0ms));

    // Closing the browser closes the window.
    (void)platform::runAndWait({"pkill", {"-TERM", "-f", "user-data-dir=" + sb.dataDir() + "/window"}, {}, {}});
    ASSERT_TRUE(agent.endsWithin(60s)) << "the app did not quit by itself:\n" << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(log.find("never opened"), std::string::npos) << log;
    EXPECT_TRUE(log.find("quitting: window closed") != std::string::npos ||
                log.find("quitting: window stopped answering") != std::string::npos)
        << log;
    EXPECT_FALSE(exists(sb.dataFile(kUiFile)));
    EXPECT_FALSE(exists(sb.dataFile("launch.html")));
}

}  // namespace
}  // namespace sorvel
