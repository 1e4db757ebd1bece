// The control server of the app window, through real HTTP: httplib's client
// for ordinary requests and raw sockets where the bytes themselves matter.
//
// serveUI sets the port and key once for the process, so every test here
// shares one server, started on first use inside one sandbox; each test has
// its own fake Sorvel server and test clock.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json_record.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/api.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_clock.h"
#include "window/control_server.h"
#include "window/page/page.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// The tests compare these sentences and the policy below character by character, so a change of
// wording in the program has to be made here too.
constexpr const char* kBadCode = "That code does not look right. It has 8 letters and numbers, like R3VT-8HWN.";
constexpr const char* kPanicSentence = "Sorvel hit an unexpected problem. A report was sent so it can be fixed.";
constexpr const char* kCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'";

// ------------------------------------------------------------------ the one server

struct World {
    std::unique_ptr<test::Sandbox> sandbox;
    std::string address;
    int port = 0;
    std::string key;
    bool readyLogged = false;  // "app window ready on ..." was the line serveUI logged
};

// Set once the server is up. CleanUp looks at this pointer rather than calling world(), which
// would start a server just to end it.
World* created = nullptr;

// Starts the server on the first call and hands out the same World from then on. The static
// initialiser runs once even when threads call together; if it throws, the next call tries again.
World& world() {
    static World* w = [] {
        // Never deleted, because the server goes on using its port and key until the process ends.
        // CleanUp removes just the sandbox.
        auto* made = new World;
        // The sandbox comes before serveUI because it redirects the data folder: ui.json is read
        // from inside it below.
        made->sandbox = std::make_unique<test::Sandbox>();
        test::addCrontab(*made->sandbox);
        (void)platform::makeDirs(made->sandbox->dataDir(), 0700);
        auto address = serveUI();
        if (!address) throw std::runtime_error("serveUI: " + address.error().text());
        made->address = *address;
        auto info = json::parse(test::readText(made->sandbox->dataFile("ui.json")));
        if (!info) throw std::runtime_error("ui.json: " + info.error().text());
        made->port = (*info)["port"].get<int>();
        made->key = (*info)["key"].get<std::string>();
        // Read straight after serveUI, while its line is still the last one. A test that looked
        // later would find the lines of other tests there.
        const auto tail = logTail(1);
        const std::string ready = formatf("INFO  app window ready on 127.0.0.1:%d", made->port);
        made->readyLogged = !tail.empty() && tail.back().find(ready) != std::string::npos;
        // Comes last, so that a start that threw leaves the pointer null and CleanUp has nothing
        // to do.
        created = made;
        return made;
    }();
    return *w;
}

// Asks the condition first and the time second, so a condition that already holds succeeds even
// with a limit of zero. It uses the steady clock, which the test clock does not move, and asks
// again every 5 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// False after 30 seconds of a workflow still running. Tests assert on it before they read what a
// workflow left behind.
bool waitIdle() { return waitUntil([] { return !isBusy(); }); }

// Removes the sandbox when the last test has run.
class CleanUp : public ::testing::Environment {
public:
    void TearDown() override {
        if (!created) return;
        (void)waitIdle();
        // Destroying the sandbox restores the environment and deletes the folder, so the wait
        // above keeps a running workflow from losing its files.
        created->sandbox.reset();
    }
};
// Registered while the program's statics are set up, before the tests run. GoogleTest takes
// ownership of the environment and deletes it.
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// The one spelling of Host that the guard lets through. Calling this starts the server when it is
// not running yet.
std::string hostValue() { return "127.0.0.1:" + std::to_string(world().port); }

// ------------------------------------------------------------------ raw sockets

struct RawAnswer {
    int status = 0;  // 0: no whole answer came
    // The status line and the header lines, each with its line break, without the blank line that
    // ends the head.
    std::string head;
    std::string body;

    // The value of the first header with this name, in any case. Leading spaces are dropped,
    // trailing ones stay. An absent header and an empty one both give an empty string; has() tells
    // them apart.
    std::string header(const std::string& name) const {
        std::size_t at = 0;
        // The search begins at the first line break, which steps over the status line.
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            const std::size_t colon = head.find(':', at);
            const std::size_t end = head.find("\r\n", at);
            // A colon beyond the line's end belongs to a later line, so this line has none and is
            // passed over. After the last line break no colon is found at all, and the loop then
            // runs out.
            if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
            std::string n = head.substr(at, colon - at);
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                std::string v = head.substr(colon + 1, end - colon - 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        return "";
    }
    // Matches the name exactly as written, case included. The line break in front keeps a longer
    // name that ends the same way, or text inside a value, from matching.
    bool has(const std::string& name) const {
        return head.find("\r\n" + name + ":") != std::string::npos;
    }
};

// One TCP connection to the server. Bytes that arrive beyond the current answer stay in buf_ for
// the next read(), which is what lets the tests send several requests at once and read the answers
// one by one.
class Raw {
public:
    explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error("cannot connect");
    }
    Raw() : Raw(world().port) {}
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Repeats until the whole text is handed over, since one call may take just a part of it.
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a plain false; without
    // it the signal would end the test program.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer: the head, then as many body bytes as Content-Length says
    // (none for an answer to HEAD).
    RawAnswer read(std::chrono::milliseconds limit = 10s, bool head = false) {
        RawAnswer a;
        // One deadline covers the head and the body together, so an answer that trickles in cannot
        // stretch the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t headEnd;
        while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!more(end)) return a;
        // Two of the four bytes stay, so the last header line keeps the line break that header()
        // needs to find its end.
        a.head = buf_.substr(0, headEnd + 2);
        buf_.erase(0, headEnd + 4);
        const std::string cl = a.header("Content-Length");
        // An answer without Content-Length is taken to have no body, which also fits an interim
        // 100 answer. For HEAD the length is announced but no bytes follow, so waiting for them
        // would run into the limit.
        const std::size_t length = head || cl.empty() ? 0 : std::stoul(cl);
        while (buf_.size() < length)
            if (!more(end)) return a;
        a.body = buf_.substr(0, length);
        buf_.erase(0, length);
        // "HTTP/1.1 403 Forbidden" has its code at characters 9 to 11. It is set last, so an
        // answer cut short in its body keeps status 0 although its head is filled in.
        a.status = std::stoi(a.head.substr(9, 3));
        return a;
    }

    // Whether the server ends the connection within the limit.
    bool closedWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Bytes that still arrive are added to the buffer and the wait goes on. more() fails
            // for two reasons, and timedOut_ tells them apart: an end or a reset by the server
            // gives true, a quiet connection gives false.
            if (!more(end)) return !timedOut_;
        }
    }

    std::string exchange(std::string_view bytes) {
        send(bytes);
        return read().body;
    }

private:
    // Waits for bytes until the deadline and appends what one recv brings. False means either that
    // the time ran out, with timedOut_ set, or that the connection ended, with it clear.
    bool more(std::chrono::steady_clock::time_point end) {
        timedOut_ = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut_ = true;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            timedOut_ = true;
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
    bool timedOut_ = false;
};

// A request with the right Host and key unless told otherwise.
std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& extra = {}, bool withKey = true) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + hostValue() + "\r\n";
    // Left out on request, for tests of refusals and for those that put a key header of their own
    // among the extra lines.
    if (withKey) r += "X-Key: " + world().key + "\r\n";
    for (const auto& h : extra) r += h + "\r\n";
    // A POST states its length even when it is 0; other methods do so when they have a body. This
    // line comes after the extra ones, so the head can be cut here to give a different length.
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Uses a new connection each time, so nothing left over from an earlier answer can be mistaken for
// this one.
RawAnswer rawOnce(const std::string& bytes) {
    Raw raw;
    raw.send(bytes);
    return raw.read();
}

// A workflow that runs until the test lets it go.
class Latch {
public:
    void open() {
        {
            // The flag changes under the lock, so a waiter that has just found it closed cannot
            // miss the notification that follows.
            std::lock_guard g(lock_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock g(lock_);
        // The condition guards against stray wake-ups and lets a wait that begins after open()
        // return at once. The latch never closes again.
        cv_.wait(g, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};

// ------------------------------------------------------------------ the fixture

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Normally a formality, since building cli has already called it.
        world();
        // A workflow left over from the test before would write its results into this test's
        // status and send its requests to this test's fake server, so the state below is reset
        // only after it has ended.
        ASSERT_TRUE(waitIdle());
        setHeaderReadTimeout(kHeaderReadTimeout);
        setServerURL(fake.origin());
        setAccessToken("");
        // The tracker belongs to the process, so a test would otherwise start with the title,
        // error and steps of the one before.
        tracker().set([](Status& s) { s = Status{}; });
        std::error_code ec;
        // Connection settings and scan results saved by an earlier test go too; a file that is not
        // there is no error.
        for (const char* f : {"config.json", "state.json"}) std::filesystem::remove(sb().dataFile(f), ec);
        std::filesystem::remove(xdgLog(), ec);
        // By default pairing reaches the server and is turned down. A test can then see that the
        // flow ran, by the error "Unknown code", without this PC becoming connected.
        fake.on("POST", "/api/agent/pair", Reply::json(404, R"({"error":"Unknown code"})"));
        fake.on("GET", "/api/agent/rules", Reply::json(200, "{}"));
        fake.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"auto","intervalDays":7})"));
        fake.on("POST", "/api/agent/plan", Reply::json(200, "{}"));
        fake.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        fake.on("GET", "/api/agent/job", Reply::json(200, "{}"));
        fake.on("GET", "/api/client-info", Reply::json(200, R"({"Available":false})"));
        fake.on("POST", "/api/client-log", Reply::json(200, "{}"));
        // Requests through cli therefore pass the guard on the header. Tests about a missing or
        // wrong key use raw sockets instead.
        cli.set_default_headers({{"X-Key", world().key}});
        cli.set_keep_alive(true);
        cli.set_read_timeout(60, 0);
    }
    void TearDown() override {
        // Both the latch and the held replies are let go before the wait, because a workflow may
        // be stuck on either one. This also runs after a failed assertion, so one failing test
        // does not block the next.
        latch->open();
        fake.release();
        EXPECT_TRUE(waitIdle());
        // The time-out is shared by the whole server; a test that shortened it must not pass that
        // on.
        setHeaderReadTimeout(kHeaderReadTimeout);
    }

    test::Sandbox& sb() { return *world().sandbox; }
    std::string xdgLog() { return sb().root() + "/xdg-open.log"; }

    // POSTs a JSON body; the answer's body decoded, or null.
    json::Value post(const std::string& path, const std::string& body) {
        auto res = cli.Post(path.c_str(), body, "application/json");
        if (!res) return nullptr;
        auto v = json::parse(res->body);
        // Null stands for no answer as well as for a body that is not JSON, so a comparison with
        // an expected object fails in both cases.
        return v ? *v : json::Value(nullptr);
    }
    // True needs an answer that is an object with "ok" set to true. A missing member and a missing
    // answer both count as false.
    bool okOf(const std::string& path, const std::string& body) {
        const json::Value v = post(path, body);
        return v.is_object() && v.value("ok", false);
    }

    std::vector<test::Recorded> pairs() { return fake.requests("/api/agent/pair"); }
    // The code in the nth pairing request, counted from 1, waiting for it to arrive. The texts in
    // angle brackets can never equal a code, so a failed comparison shows what went wrong.
    std::string pairedCode(std::size_t n) {
        if (!waitUntil([&] { return pairs().size() >= n; })) return "<no pairing request>";
        auto v = json::parse(pairs()[n - 1].body);
        return v ? (*v)["code"].get<std::string>() : "<bad body>";
    }
    // The trigger in the first report this test's fake server received, or an empty string when
    // none came in time. A second report in the same test is not looked at.
    std::string reportTrigger() {
        if (!waitUntil([&] { return !fake.requests("/api/client-log").empty(); })) return "";
        auto v = json::parse(fake.requests("/api/client-log")[0].body);
        return v ? (*v)["trigger"].get<std::string>() : "";
    }

    // Workflows that wait on it hold a share of it: it outlives a test that
    // stops half-way.
    std::shared_ptr<Latch> latch = std::make_shared<Latch>();
    // Runs until the latch opens.
    std::function<void()> waiting() {
        // Captures the shared pointer by value rather than the fixture, so a workflow that is
        // still running holds nothing of a test that has gone.
        return [l = latch] { l->wait(); };
    }

    // Built before the other two and destroyed after them. When this fixture is the first one, the
    // server itself starts under this clock.
    test::TestClock clock;
    FakeServer fake;
    // The initialiser needs the port, so it starts the shared server before SetUp runs.
    httplib::Client cli{"127.0.0.1", world().port};
};

// ------------------------------------------------------------------ serveUI and the key

TEST_F(ControlServerTest, ServeUIAnswersThePageAddressAndWritesUiJson) {
    const World& w = world();
    // The key travels in the page's address, because a browser opening a link cannot add a header.
    EXPECT_EQ(w.address, formatf("http://127.0.0.1:%d/?k=%s", w.port, w.key));
    EXPECT_GT(w.port, 0);
    // The file holds the key, so it must be readable and writable by its owner alone.
    EXPECT_EQ(test::modeOf(sb().dataFile("ui.json")), 0600u);
    auto info = json::parse(test::readText(sb().dataFile("ui.json")));
    ASSERT_TRUE(info);
    // The server runs inside the test program, hence its own process id.
    EXPECT_EQ((*info)["pid"].get<std::int64_t>(), platform::processId());
    EXPECT_TRUE(w.readyLogged);
}

TEST_F(ControlServerTest, ASecondServeUIIsRefusedAndTheFirstServerGoesOn) {
    world();
    // Must fail without touching the port or the key: the ping below uses a client made with the
    // first pair, so it would fail if either had changed.
    auto again = serveUI();
    EXPECT_FALSE(again);
    auto res = cli.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "sorvel");
}

TEST_F(ControlServerTest, KeysAreThirtyTwoLowerCaseHexDigitsAndFresh) {
    // Two keys made in a row must differ, which a fixed or repeated value would not pass.
    const std::string a = newKey(), b = newKey();
    for (const std::string& k : {a, b, world().key}) {
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    }
    EXPECT_NE(a, b);
}

TEST_F(ControlServerTest, ThePingOfAnotherInstancePassesWithTheKeyInTheQuery) {
    platform::HttpRequest ping;
    // Goes through the platform's own HTTP call with the key in the address and no X-Key header,
    // so the query alone has to be enough.
    ping.url = formatf("http://127.0.0.1:%d/ping?k=%s", world().port, world().key);
    ping.timeout = 1500ms;
    auto res = platform::httpSend(ping);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "sorvel");
}

// ------------------------------------------------------------------ the guard

TEST_F(ControlServerTest, TheGuardLetsOnlyTheExactHostAndKeyThrough) {
    const std::string key = world().key, host = hostValue(), port = std::to_string(world().port);
    const std::string shortKey = key.substr(0, key.size() - 1);
    // Same length as the real key and different in the last digit, so a comparison that stops
    // early or looks at the length would let it through.
    const std::string wrongKey = shortKey + (key.back() == '0' ? '1' : '0');
    std::string upperKey = key;
    for (char& c : upperKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Replaces the first character by its percent form, such as "%61" for "a". Decoded it would
    // equal the key; a header is not decoded, so it must be refused.
    const std::string encodedKey = formatf("%%%02x", key[0]) + key.substr(1);
    struct Row {
        std::string what;
        // The rows write their own Host and key lines because request() always adds one correct
        // Host, while some rows need none, two or an oddly spelled one.
        std::vector<std::string> headers;  // the whole head after the request line
        std::string query;
        int status;
    };
    // A key header that has a value decides alone, even against a right key in the query; an empty
    // one leaves the decision to the query. The host must be the literal address and port: other
    // names for the same machine are refused, and so are two Host lines, even when both are right.
    const std::vector<Row> rows = {
        {"host and key header", {"Host: " + host, "X-Key: " + key}, "", 200},
        {"key in the query only", {"Host: " + host}, "?k=" + key, 200},
        {"an empty key header leaves the query", {"Host: " + host, "X-Key: "}, "?k=" + key, 200},
        {"header names have no case", {"HOST: " + host, "x-key: " + key}, "", 200},
        {"spaces around a value", {"Host:   " + host + "  ", "X-Key:  " + key + " "}, "", 200},
        {"localhost", {"Host: localhost:" + port, "X-Key: " + key}, "", 403},
        {"wrong header beats the right query", {"Host: " + host, "X-Key: " + wrongKey}, "?k=" + key, 403},
        {"key one character short", {"Host: " + host, "X-Key: " + shortKey}, "", 403},
        {"query key one character short", {"Host: " + host}, "?k=" + shortKey, 403},
        {"key in upper case", {"Host: " + host, "X-Key: " + upperKey}, "", 403},
        {"key percent-encoded in the header", {"Host: " + host, "X-Key: " + encodedKey}, "", 403},
        {"no key", {"Host: " + host}, "", 403},
        {"userinfo in the host", {"Host: user@" + host, "X-Key: " + key}, "", 403},
        {"trailing dot", {"Host: 127.0.0.1.:" + port, "X-Key: " + key}, "", 403},
        {"another loopback address", {"Host: 127.0.0.2:" + port, "X-Key: " + key}, "", 403},
        {"the short form of the address", {"Host: 127.1:" + port, "X-Key: " + key}, "", 403},
        {"all addresses", {"Host: 0.0.0.0:" + port, "X-Key: " + key}, "", 403},
        {"IPv6 loopback", {"Host: [::1]:" + port, "X-Key: " + key}, "", 403},
        {"no port", {"Host: 127.0.0.1", "X-Key: " + key}, "", 403},
        {"another port", {"Host: 127.0.0.1:" + std::to_string(world().port + 1), "X-Key: " + key}, "", 403},
        {"port with a leading zero", {"Host: 127.0.0.1:0" + port, "X-Key: " + key}, "", 403},
        {"percent-encoded colon", {"Host: 127.0.0.1%3a" + port, "X-Key: " + key}, "", 403},
        {"empty host", {"Host: ", "X-Key: " + key}, "", 403},
        {"no host", {"X-Key: " + key}, "", 403},
        {"two right hosts", {"Host: " + host, "Host: " + host, "X-Key: " + key}, "", 403},
        {"a right and a wrong host", {"Host: " + host, "Host: localhost:" + port, "X-Key: " + key}, "", 403},
    };
    for (const Row& row : rows) {
        // The query is part of the request line, so a key in it reaches the server before any
        // header does.
        std::string head = "GET /ping" + row.query + " HTTP/1.1\r\n";
        for (const auto& h : row.headers) head += h + "\r\n";
        const RawAnswer a = rawOnce(head + "\r\n");
        EXPECT_EQ(a.status, row.status) << row.what;
        if (row.status == 403) {
            EXPECT_EQ(a.body, "forbidden\n") << row.what;
            // Finding the text at position 0 is a test for how the value begins, so a charset
            // after the type is allowed.
            EXPECT_EQ(a.header("Content-Type").rfind("text/plain", 0), 0u) << row.what;
        } else {
            EXPECT_EQ(a.body, "sorvel") << row.what;
        }
    }
    // An HTTP/1.0 request may leave the host out; it is refused all the same.
    const RawAnswer old = rawOnce("GET /ping HTTP/1.0\r\nX-Key: " + key + "\r\n\r\n");
    EXPECT_EQ(old.status, 403);
}

TEST_F(ControlServerTest, PassingAnswersCarryTheSecurityHeadersAndRefusalsDoNot) {
    // The last path is unknown to the server: its 404 has passed the guard, so it carries the
    // headers as well.
    for (const char* path : {"/", "/ping", "/s", "/log", "/favicon.ico"}) {
        const RawAnswer a = rawOnce(request("GET", path));
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << path;
    }
    // A refusal is answered before the headers are added, which shows that the guard comes first.
    const RawAnswer refused = rawOnce(request("GET", "/s", "", {}, false));
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.has("X-Content-Type-Options"));
    EXPECT_FALSE(refused.has("Referrer-Policy"));
}

TEST_F(ControlServerTest, AnUnknownPathIs404WithTheKeyAnd403Without) {
    // Paths match exactly: a capital letter, a final slash or a doubled slash makes another path.
    for (const char* path : {"/favicon.ico", "/S", "/ping/", "/s/", "/index.html", "//"}) {
        const RawAnswer a = rawOnce(request("GET", path));
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "404 page not found\n") << path;
        EXPECT_EQ(a.header("Content-Type").rfind("text/plain", 0), 0u) << path;
        // Without the key an unknown path looks just like a known one, so the answer does not tell
        // which paths exist.
        const RawAnswer b = rawOnce(request("GET", path, "", {}, false));
        EXPECT_EQ(b.status, 403) << path;
        EXPECT_EQ(b.body, "forbidden\n") << path;
    }
}

// ------------------------------------------------------------------ the read-only routes

TEST_F(ControlServerTest, ThePageIsServedAtSlashWithItsPolicy) {
    Raw raw;
    // Sent the way a browser opens the page address, with the key in the query and no key header.
    raw.send("GET /?k=" + world().key + " HTTP/1.1\r\nHost: " + hostValue() + "\r\n\r\n");
    const RawAnswer a = raw.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header("Content-Security-Policy"), kCsp);
    // Compares the whole page, so a cut or altered body fails.
    EXPECT_EQ(a.body, std::string(statusPage()));
}

TEST_F(ControlServerTest, AnswersAreSentWholeWhateverRangeAndEncodingAskFor) {
    // Asks for four bytes and for compression. Status 200 instead of 206 and the full page show
    // that neither request is followed.
    const RawAnswer a = rawOnce(request("GET", "/", "", {"Range: bytes=0-3", "Accept-Encoding: gzip, deflate, br"}));
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.has("Content-Encoding"));
    EXPECT_EQ(a.body, std::string(statusPage()));
}

TEST_F(ControlServerTest, PingAnswersSorvel) {
    auto res = cli.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "sorvel");
}

TEST_F(ControlServerTest, PollAnswersTheStatusAsOneJsonLine) {
    // Fills in some members first, so that the comparison below covers steps and a percentage and
    // not just an empty status.
    tracker().set([](Status& s) {
        s.title = "Checking this PC";
        s.steps = {Step{"scan", "Looking", "active", "Temp (1 of 3)"}};
        s.percent = 33;
    });
    auto res = cli.Get("/s");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // Encodes the same status again and compares the text, including the final line break. Nothing
    // runs during this test that could change the status in between.
    EXPECT_EQ(res->body, json::encode(tracker().snap()) + "\n");
    auto v = json::parse(res->body);
    ASSERT_TRUE(v);
    std::vector<std::string> keys;
    // Collects the names in the order the parsed answer gives them, so the list below checks the
    // order as well as the names. A new member of the status has to be added there.
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "title", "message", "error", "busy", "steps", "connected",
                                              "lastScan", "safeBytes", "allBytes", "update", "version", "host",
                                              "notice", "reported", "percent", "mode", "days", "advice", "server",
                                              "schedule", "lastJob"}));
}

TEST_F(ControlServerTest, ByeThenPollUnsetsTheGoodbye) {
    // Moves the time away from the moment the test began, so the times compared below cannot match
    // by chance.
    clock.advance(1000ms);
    auto bye = cli.Post("/bye", "", "text/plain");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->status, 200);
    EXPECT_EQ(bye->body, "");
    WindowWatch w = windowWatch();
    ASSERT_TRUE(w.byeAt);
    // An exact comparison works because the test clock stands still between the request and this
    // line.
    EXPECT_EQ(*w.byeAt, clock.now());
    clock.advance(500ms);
    // A poll after a goodbye means the window is there after all, as after a reload of the page:
    // it clears byeAt and notes its own time, 500 ms later.
    ASSERT_TRUE(cli.Get("/s"));
    w = windowWatch();
    EXPECT_FALSE(w.byeAt);
    ASSERT_TRUE(w.lastPoll);
    EXPECT_EQ(*w.lastPoll, clock.now());
    bool logged = false;
    // Looks through the last 20 lines, since other lines may have been logged after the goodbye.
    for (const auto& line : logTail(20)) logged |= line.find("INFO  window closed") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ControlServerTest, OnlyPollAndByeTouchTheWatchAndRefusalsRecordNothing) {
    // Gives the watch a known poll time and clears any goodbye an earlier test left in it.
    ASSERT_TRUE(cli.Get("/s"));
    const WindowWatch before = windowWatch();
    // Five seconds on, so a request that touched the watch would leave a visibly different time.
    clock.advance(5000ms);
    ASSERT_TRUE(cli.Get("/ping"));
    ASSERT_TRUE(cli.Get("/log"));
    // These are the two routes that do touch the watch, sent without the key: a stranger can
    // neither keep the window alive nor end it.
    EXPECT_EQ(rawOnce(request("GET", "/s", "", {}, false)).status, 403);
    EXPECT_EQ(rawOnce(request("POST", "/bye", "", {}, false)).status, 403);
    const WindowWatch after = windowWatch();
    EXPECT_EQ(after.lastPoll, before.lastPoll);
    EXPECT_EQ(after.byeAt, before.byeAt);
}

TEST_F(ControlServerTest, LogAnswersTheLast120LinesWithoutAFinalLineBreak) {
    for (int i = 0; i < 130; ++i) logLine(Level::Info, "log route line %d", i);
    auto res = cli.Get("/log");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    std::string want;
    // The separator goes in front of each line but the first, which leaves no line break at the
    // end.
    for (const auto& line : logTail(120)) want += (want.empty() ? "" : "\n") + line;
    EXPECT_EQ(res->body, want);
    EXPECT_NE(res->body.back(), '\n');
    EXPECT_NE(res->body.find("log route line 129"), std::string::npos);
    EXPECT_EQ(res->body.find("log route line 9\n"), std::string::npos);
}

// ------------------------------------------------------------------ workflows

TEST_F(ControlServerTest, TwoScansAtTheSameMomentStartExactlyOne) {
    // Holding the rules keeps the winning scan busy until release(). A quick scan could end before
    // the second request came in, and both would then be accepted.
    fake.on("GET", "/api/agent/rules", [] {
        Reply r = Reply::json(200, "{}");
        r.hold = true;
        return r;
    }());
    std::atomic<int> ready{0};
    bool results[2] = {false, false};
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i) {
        both.emplace_back([&, i] {
            // A client for each thread, so the two requests go out on separate connections and can
            // really meet.
            httplib::Client c("127.0.0.1", world().port);
            c.set_default_headers({{"X-Key", world().key}});
            // Each thread reports that it is ready and spins until both are, which brings the two
            // requests as close together as possible.
            ++ready;
            while (ready < 2) std::this_thread::yield();
            auto res = c.Post("/scan", "{}", "application/json");
            auto v = res ? json::parse(res->body) : Result<json::Value>(Error::plain("no answer"));
            // No answer counts as a refusal. Each thread writes its own element, and both are read
            // after the join.
            results[i] = v && (*v)["ok"].get<bool>();
        });
    }
    for (auto& t : both) t.join();
    // Two different values mean one yes and one no.
    EXPECT_NE(results[0], results[1]);
    EXPECT_TRUE(isBusy());
    EXPECT_TRUE(tracker().snap().busy);
    // Waits until the scan has reached the server, so that release() below lets go of a request
    // that is really there.
    EXPECT_TRUE(fake.waitForRequests(1));
    fake.release();
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(tracker().snap().busy);
    // One request for the rules means one scan ran, whatever the two answers said.
    EXPECT_EQ(fake.requests("/api/agent/rules").size(), 1u);
}

TEST_F(ControlServerTest, ConnectStartsWithTheCodeUpperCasedAndWithoutSeparators) {
    // Member names match in any case, spaces and hyphens are dropped from the code, and members
    // the route does not know are passed over, nested ones included.
    const std::vector<std::string> bodies = {
        R"({"code":"r3vt-8hwn"})", R"({"code":"R3VT 8HWN"})", R"({"Code":"r3vt8hwn"})",
        R"({"CODE":" r3Vt - 8hWn "})", R"({"code":"r3vt-8hwn","other":[1,2,{"x":null}]})",
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(okOf("/connect", bodies[i])) << bodies[i];
        // Counts from 1, so the first body is checked against the first pairing request.
        EXPECT_EQ(pairedCode(i + 1), "R3VT8HWN") << bodies[i];
        // The next connect would be refused while this pairing still runs.
        ASSERT_TRUE(waitIdle());
    }
    EXPECT_EQ(tracker().snap().error, "Unknown code") << "the flow itself ran";
}

TEST_F(ControlServerTest, AMalformedCodeShowsTheCodeMessageAndStartsNothing) {
    // Too short, too long, empty, absent, a number instead of text, a character that is neither
    // letter nor digit, and bodies that are no object. The \t is a JSON escape here, so the code
    // holds a real tab, which is not among the separators that are dropped.
    const std::vector<std::string> bodies = {
        R"({"code":"r3vt-8hw"})",   R"({"code":"R3VT-8HWNX"})", R"({"code":""})",      R"({})",
        R"({"code":12345678})",     R"({"code":"R3VT_8HWN"})",  R"({"code":"R3VT-8HW!"})", R"({"code":"ä3VT8HWN"})",
        R"({"code":"R3VT\t8HWN"})", "not json",                 "",                      R"(["R3VT8HWN"])",
    };
    for (const std::string& body : bodies) {
        // Clears the error of the round before, so each body has to bring up the message by
        // itself.
        tracker().set([](Status& s) { s = Status{}; });
        const json::Value answer = post("/connect", body);
        EXPECT_EQ(answer, json::Value::parse(R"({"ok":false})")) << body;
        const Status s = tracker().snap();
        EXPECT_EQ(s.phase, "error") << body;
        EXPECT_EQ(s.error, kBadCode) << body;
        EXPECT_FALSE(s.busy) << body;
        EXPECT_FALSE(isBusy()) << body;
    }
    // Gives a workflow that was started by mistake time to reach the fake server; without the
    // pause the check below could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(pairs().empty());
}

TEST_F(ControlServerTest, ConnectWhileAWorkflowRunsIsRefusedAndLeavesTheStatus) {
    // Occupies the one workflow place until the latch opens.
    ASSERT_TRUE(startWork("scan", waiting()));
    tracker().set([](Status& s) {
        s.phase = "working";
        s.title = "Checking this PC";
    });
    // Taken after the workflow has started, so it includes the busy flag. The whole encoded status
    // is compared, which catches a change to a member this test does not name.
    const std::string before = json::encode(tracker().snap());
    EXPECT_FALSE(okOf("/connect", R"({"code":"R3VT-8HWN"})"));
    EXPECT_EQ(json::encode(tracker().snap()), before);
    EXPECT_FALSE(okOf("/scan", "{}"));
    // Scan and update go through the same gate as connect and are refused just as quietly.
    EXPECT_FALSE(okOf("/update", "{}"));
    EXPECT_EQ(json::encode(tracker().snap()), before);
    latch->open();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(pairs().empty());
}

TEST_F(ControlServerTest, StartWorkIsOneWorkflowAtATimeAndMirrorsBusy) {
    // Shared with the workflow, which may still be running if an assertion ends the test early.
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> callers;
    std::atomic<int> accepted{0};
    // Eight threads call at once. The accepted workflow holds its place until the latch opens, so
    // the other seven cannot be let in simply because the first was done.
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (startWork("scan", [started, l = latch] {
                    ++*started;
                    l->wait();
                }))
                ++accepted;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(isBusy());
    // The flag and its copy in the status are separate things; the window sees the copy.
    EXPECT_TRUE(tracker().snap().busy);
    latch->open();
    ASSERT_TRUE(waitIdle());
    // Read once idle, when an accepted workflow must have run. Together with the count of accepted
    // calls it shows that no refused one ran.
    EXPECT_EQ(*started, 1);
    EXPECT_FALSE(tracker().snap().busy);
}

TEST_F(ControlServerTest, AWorkflowThatEndsAsTheNextStartsLeavesBusyShown) {
    // The ending task writes the flag, then its mirror; the next workflow
    // may start in between, and its mirror must be the one that stays.
    for (int i = 0; i < 200; ++i) {
        // Two hundred rounds, because the two writes lie so close together that a single round
        // would seldom hit the gap.
        ASSERT_TRUE(waitIdle());
        // An empty workflow, so that it ends at about the time the next one tries to start.
        ASSERT_TRUE(startWork("scan", [] {}));
        // A latch for this round, because the fixture's latch stays open once opened.
        auto l = std::make_shared<Latch>();
        while (!startWork("scan", [l] { l->wait(); })) std::this_thread::yield();
        // Leaves time for a late write by the workflow that ended; that write is what would
        // wrongly clear the flag.
        std::this_thread::sleep_for(1ms);
        const bool shown = tracker().snap().busy;
        // Opened before the assertion, since TearDown does not know this latch: a failing round
        // would otherwise leave its workflow waiting for good.
        l->open();
        ASSERT_TRUE(shown) << "round " << i;
    }
}

TEST_F(ControlServerTest, AnUnexpectedFailureIsShownLoggedAndReported) {
    // Made before the workflow starts, so the lines of this failure are counted and those of
    // earlier tests are not.
    test::LogMark mark;
    ASSERT_TRUE(startWork("boom", [] { throw std::runtime_error("kaboom"); }));
    ASSERT_TRUE(waitIdle());
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "error");
    // The window shows a general sentence, while the text of the exception goes to the log, as
    // checked below.
    EXPECT_EQ(s.error, kPanicSentence);
    EXPECT_FALSE(s.busy);
    // The trigger is made of "panic-" and the name given to startWork.
    EXPECT_EQ(reportTrigger(), "panic-boom");
    EXPECT_TRUE(s.reported) << "the report went through before busy went back";
    const auto lines = mark.linesWith("panic in boom");
    // Exactly one line, so the failure is not logged again on its way out.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR panic in boom: kaboom"), std::string::npos) << lines[0];
    // The server goes on, and so do workflows.
    ASSERT_TRUE(cli.Get("/s"));
    // The place is free again after a failure. TearDown waits for this one to end.
    EXPECT_TRUE(startWork("scan", [] {}));
}

TEST_F(ControlServerTest, AFailureThatIsNoExceptionIsCaughtToo) {
    test::LogMark mark;
    // An int has no common base with std::exception, so a handler for that class alone would miss
    // it. There is no message to log, hence the fixed words "unknown failure" below.
    ASSERT_TRUE(startWork("odd", [] { throw 42; }));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(tracker().snap().error, kPanicSentence);
    EXPECT_EQ(reportTrigger(), "panic-odd");
    EXPECT_EQ(mark.linesWith("panic in odd: unknown failure").size(), 1u);
}

TEST_F(ControlServerTest, AFailureHandledByTheWorkflowLeavesItsOwnError) {
    // The workflow deals with the failure itself and returns normally, so its own words must stay
    // and the general sentence must not replace them.
    ASSERT_TRUE(startWork("scan", [] { fail("Check failed", Error::plain("no rules")); }));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(tracker().snap().phase, "error");
    EXPECT_EQ(tracker().snap().error, "no rules");
    // The trigger follows the title given to fail(): "Check failed" becomes "check-failed".
    EXPECT_EQ(reportTrigger(), "check-failed");
}

TEST_F(ControlServerTest, ScanAndUpdateStartTheirWorkflows) {
    EXPECT_TRUE(okOf("/scan", "{}"));
    // The update below would be refused while the scan is still running.
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(fake.requests("/api/agent/rules").size(), 1u);
    // The title stays in the status after the workflow has ended, so it still tells which one ran.
    EXPECT_EQ(tracker().snap().title, "Checking this PC");
    EXPECT_TRUE(okOf("/update", "{}"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(tracker().snap().title, "Updating Sorvel");
}

// "Undo the last clean-up": offered once a check cleaned with a backup,
// started as a workflow of its own, and no longer offered once done.
TEST_F(ControlServerTest, UndoOffersTheLastCleanUpAndRestoreStartsIt) {
    const json::Value none = post("/undo", "{}");
    // The fallback is true on purpose: an answer without "ok" then fails the check instead of
    // passing as a no.
    EXPECT_EQ(none.value("ok", true), false) << none.dump();
    EXPECT_FALSE(okOf("/restore", "{}"));

    const std::string tree = sb().root() + "/undo-tree", backups = sb().root() + "/undo-backups";
    // The files are given an old date so that the clean-up takes them. Their sizes, 100 and 250
    // bytes, add up to the 350 the offer names below.
    test::writeOldFile(tree + "/a.tmp", 100);
    test::writeOldFile(tree + "/sub/b.tmp", 250);
    // One safe category over the folder. Its id and its name differ, so the check on the offer can
    // tell which of the two is shown.
    const json::Value rules = {{"system", json::Value::array({{{"id", "tmp"}, {"name", "T"}, {"tier", "safe"},
                                                               {"paths", json::Value::array({tree})}}})}};
    fake.on("GET", "/api/agent/rules", Reply::json(200, rules.dump()));
    // The job names the category by its id, and the policy names a backup folder. The backup is
    // what makes the clean-up something that can be undone.
    fake.on("GET", "/api/agent/job", Reply::json(200, json::Value{{"Job", {{"ID", "j-undo"}, {"ItemIds", {"tmp"}}}},
                                                                  {"Policy", {{"BackupDir", backups}}}}
                                                          .dump()));
    fake.on("POST", "/api/agent/job/j-undo/result", Reply::json(200, "{}"));
    ASSERT_TRUE(okOf("/scan", "{}"));
    ASSERT_TRUE(waitIdle());
    // Proves that the clean-up took place; without it the undo checks would mean nothing.
    ASSERT_FALSE(test::exists(tree + "/a.tmp"));
    // Takes the job away, so a later request does not receive the same clean-up again.
    fake.on("GET", "/api/agent/job", Reply::json(200, "{}"));

    const json::Value offered = post("/undo", "{}");
    EXPECT_EQ(offered.value("ok", false), true) << offered.dump();
    EXPECT_EQ(offered.value("job", ""), "j-undo") << offered.dump();
    EXPECT_EQ(offered.value("bytes", 0), 350) << offered.dump();
    EXPECT_EQ(offered["categories"], json::Value::array({"T"})) << "by the names the user knows: " << offered.dump();

    // Protected since the clean-up, by today's rule set: nothing goes back.
    json::Value protectedNow = rules;
    // The rule names the sub folder alone, yet the notice below counts both files as refused:
    // neither goes back.
    protectedNow["neverTouch"] = json::Value::array({tree + "/sub"});
    fake.on("GET", "/api/agent/rules", Reply::json(200, protectedNow.dump()));
    setAccessToken("svl_linked");
    ASSERT_TRUE(okOf("/restore", R"({"job":"j-undo"})"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(tracker().snap().notice,
              "Last undo: restored 0 of 2; 2 refused: their folder is protected or cannot be reached safely");
    // The file outside the protected sub folder stays away too.
    EXPECT_FALSE(test::exists(tree + "/a.tmp"));

    fake.on("GET", "/api/agent/rules", Reply::json(200, rules.dump()));
    // The same job is accepted a second time: an undo that restored nothing does not use up the
    // offer.
    ASSERT_TRUE(okOf("/restore", R"({"job":"j-undo"})"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(tracker().snap().notice, "Last undo: restored 2 of 2");
    EXPECT_EQ(test::readText(tree + "/sub/b.tmp").size(), 250u);
    // Once both files are back, there is nothing left to offer.
    EXPECT_EQ(post("/undo", "{}").value("ok", true), false);
}

// "/restore" names the clean-up that the window showed and the user
// confirmed: once another is the last one, or this one cannot be undone any
// more, it is refused in words the page shows, and nothing is put back.
TEST_F(ControlServerTest, RestoreTakesBackOnlyTheCleanUpTheWindowOffered) {
    // Each clean-up has a folder and a category of its own, so the files show which of the two was
    // undone.
    const std::string older = sb().root() + "/older-tree", newer = sb().root() + "/newer-tree";
    const std::string backups = sb().root() + "/two-backups";
    // The sizes differ, 120 and 80 bytes, so the content that comes back can be told apart as
    // well.
    test::writeOldFile(older + "/o.tmp", 120);
    test::writeOldFile(newer + "/n.tmp", 80);
    // Uses the id as the name too, since this test does not look at names.
    auto category = [](const char* id, const std::string& tree) {
        return json::Value{{"id", id}, {"name", id}, {"tier", "safe"}, {"paths", json::Value::array({tree})}};
    };
    const json::Value rules = {{"system", json::Value::array({category("old", older), category("new", newer)})}};
    fake.on("GET", "/api/agent/rules", Reply::json(200, rules.dump()));
    // Two real clean-ups with a backup, each fetched by a check of its own.
    for (const auto& [id, item] : {std::pair{"j-older", "old"}, std::pair{"j-newer", "new"}}) {
        // Replaces the reply of the round before, so each scan receives one job that covers one of
        // the two categories.
        fake.on("GET", "/api/agent/job", Reply::json(200, json::Value{{"Job", {{"ID", id}, {"ItemIds", {item}}}},
                                                                      {"Policy", {{"BackupDir", backups}}}}
                                                              .dump()));
        fake.on("POST", std::string("/api/agent/job/") + id + "/result", Reply::json(200, "{}"));
        ASSERT_TRUE(okOf("/scan", "{}"));
        // The second scan must not start before the first has ended: it would be refused, and the
        // order of the two clean-ups is what this test depends on.
        ASSERT_TRUE(waitIdle());
    }
    fake.on("GET", "/api/agent/job", Reply::json(200, "{}"));
    ASSERT_FALSE(test::exists(older + "/o.tmp"));
    ASSERT_FALSE(test::exists(newer + "/n.tmp"));
    // With two clean-ups on record, the later one is offered.
    EXPECT_EQ(post("/undo", "{}").value("job", ""), "j-newer");

    constexpr const char* kNewer =
        "A newer clean-up has run since this one was shown, so nothing was undone. Look at what the undo offers now.";
    constexpr const char* kGone =
        "That clean-up can no longer be undone: it was undone already, or its backup is gone. Nothing was changed.";
    // Checks that a body is refused with the given words and that no undo ran for it.
    auto refused = [&](const std::string& body, const char* why) {
        SCOPED_TRACE(body);
        // Emptied first, because a finished undo writes a notice: one seen below could then come
        // only from this request.
        tracker().set([](Status& s) { s.notice.clear(); });
        const json::Value answer = post("/restore", body);
        // The fallbacks would fail these checks, so an answer without the members does not pass
        // for a refusal.
        EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
        EXPECT_EQ(answer.value("error", ""), why) << answer.dump();
        EXPECT_FALSE(isBusy()) << "no workflow started";
        EXPECT_TRUE(waitIdle());
        EXPECT_EQ(tracker().snap().notice, "") << "no undo ran";
    };
    // Shown before the newer clean-up ran, confirmed after it.
    refused(R"({"job":"j-older"})", kNewer);
    refused(R"({"job":"j-gone"})", kGone);
    // A body without a job is treated like one that names an unknown job; it does not mean "the
    // last one".
    refused("{}", kGone);
    // The refusals above must have left both folders as the clean-ups had made them.
    EXPECT_FALSE(test::exists(older + "/o.tmp"));
    EXPECT_FALSE(test::exists(newer + "/n.tmp"));

    const json::Value started = post("/restore", R"({"job":"j-newer"})");
    EXPECT_EQ(started.value("ok", false), true) << started.dump();
    // An accepted request carries an empty error. The fallback "?" makes a missing member fail.
    EXPECT_EQ(started.value("error", "?"), "") << started.dump();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(test::readText(newer + "/n.tmp").size(), 80u);
    EXPECT_FALSE(test::exists(older + "/o.tmp")) << "the older clean-up stays as it was";

    // Undone now; the older one is offered in its place.
    refused(R"({"job":"j-newer"})", kGone);
    // Undoing the newest clean-up uncovers the one before it, which was refused above and can be
    // taken back now.
    EXPECT_EQ(post("/undo", "{}").value("job", ""), "j-older");
    ASSERT_TRUE(okOf("/restore", R"({"job":"j-older"})"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(test::readText(older + "/o.tmp").size(), 120u);
}

// ------------------------------------------------------------------ settings and actions

TEST_F(ControlServerTest, ScheduleSavesTheNormalisedPlan) {
    // What the window sends, and the mode and days the server must then receive.
    struct Row {
        std::string body;
        std::string mode;
        int days;
    };
    // The mode must be exactly "auto", "prepare" or "off", otherwise it becomes "off". The days
    // must be a whole number from 1 to 90, otherwise they become 7: 90 stays, 91 does not.
    // 4294967326 is 2 to the power 32 plus 30, so a value cut to 32 bits would wrongly pass as 30.
    // Text after the object is ignored.
    const std::vector<Row> rows = {
        {R"({"mode":"weekly","days":0})", "off", 7},     {R"({"mode":"auto","days":90})", "auto", 90},
        {R"({"mode":"auto","days":91})", "auto", 7},     {R"({"mode":"prepare","days":1})", "prepare", 1},
        {R"({"mode":"off","days":30})", "off", 30},      {R"({"mode":"Auto","days":30})", "off", 30},
        {R"({"MODE":"auto","Days":30})", "auto", 30},    {R"({"mode":"auto","days":"30"})", "auto", 7},
        {R"({"mode":7,"days":14})", "off", 14},          {R"({"mode":"auto","days":-5})", "auto", 7},
        {R"({"mode":"auto","days":30.0})", "auto", 7},   {R"({"mode":"auto","days":4294967326})", "auto", 7},
        {"{}", "off", 7},                                {"", "off", 7},
        {"[1]", "off", 7},                               {R"({"mode":"prepare","days":14} trailing)", "prepare", 14},
    };
    // The plan is also read with GET on the same path, so the requests have to be sorted by method
    // before they are counted.
    auto planPosts = [&] {
        std::vector<test::Recorded> posts;
        for (const auto& r : fake.requests("/api/agent/plan"))
            if (r.method == "POST") posts.push_back(r);
        return posts;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // The answer is the same for input that had to be corrected: the window is not told about
        // it.
        EXPECT_EQ(post("/schedule", row.body), json::Value::parse(R"({"ok":true})")) << row.body;
        // Sent on a task of its own, after the answer.
        ASSERT_TRUE(waitUntil([&] { return planPosts().size() >= i + 1; })) << row.body;
        const auto posts = planPosts();
        // Exactly one more than in the round before, so a save is not sent twice.
        ASSERT_EQ(posts.size(), i + 1) << row.body;
        EXPECT_EQ(posts.back().body, formatf(R"({"days":%d,"mode":"%s"})", row.days, row.mode)) << row.body;
    }
    // The fake server answers a read of the plan with "auto" whatever was saved, and the last row
    // saved "prepare". Seeing "auto" therefore shows that the plan came from the server and not
    // from the request.
    EXPECT_TRUE(waitUntil([] { return tracker().snap().mode == "auto"; })) << "read back from the server";
}

TEST_F(ControlServerTest, ScheduleShowsTheSentenceWhenTheServerCannotBeReached) {
    // Nothing listens on that port, so the attempt fails at once instead of running into a
    // time-out.
    setServerURL("http://127.0.0.1:" + std::to_string(test::closedPort()));
    auto res = cli.Post("/schedule", R"({"mode":"auto","days":7})", "application/json");
    ASSERT_TRUE(res);
    // The answer is given before the outcome is known, so it says yes here too; the failure
    // reaches the user through the notice.
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    const std::string notice = "The schedule could not be saved: " + std::string(kUnreachableText);
    EXPECT_TRUE(waitUntil([&] { return tracker().snap().notice == notice; })) << tracker().snap().notice;
}

TEST_F(ControlServerTest, ScheduleShowsTheServersOwnWordsForARefusalUntilASaveWorks) {
    fake.on("POST", "/api/agent/plan", Reply::json(400, R"({"error":"That plan is not allowed"})"));
    // Still a yes: it confirms that the choice was taken, not that the server accepted it.
    EXPECT_EQ(post("/schedule", R"({"mode":"auto","days":7})"), json::Value::parse(R"({"ok":true})"));
    const std::string notice = "The schedule could not be saved: That plan is not allowed";
    EXPECT_TRUE(waitUntil([&] { return tracker().snap().notice == notice; })) << tracker().snap().notice;
    fake.on("POST", "/api/agent/plan", Reply::json(200, "{}"));
    EXPECT_EQ(post("/schedule", R"({"mode":"auto","days":7})"), json::Value::parse(R"({"ok":true})"));
    // A save that works takes the old complaint away, so the window does not go on showing it.
    EXPECT_TRUE(waitUntil([&] { return tracker().snap().notice.empty(); })) << tracker().snap().notice;
}

TEST_F(ControlServerTest, ScheduleAnswersAtOnceAndTheLatestChoiceIsSentLast) {
    Reply held = Reply::json(200, "{}");
    // Keeps the first save on its way until release(), which gives the later choices time to pile
    // up.
    held.hold = true;
    fake.on("POST", "/api/agent/plan", held);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/schedule", R"({"mode":"auto","days":7})"), json::Value::parse(R"({"ok":true})"));
    // Without this wait the first choice might not have been sent yet, and the later ones could
    // replace it before it left.
    ASSERT_TRUE(fake.waitForRequests(1));
    // While the first is on its way: two more choices, of which the last counts.
    EXPECT_EQ(post("/schedule", R"({"mode":"prepare","days":14})"), json::Value::parse(R"({"ok":true})"));
    EXPECT_EQ(post("/schedule", R"({"mode":"off","days":30})"), json::Value::parse(R"({"ok":true})"));
    // Three answers came while the server was still holding the first save, so none of them can
    // have depended on it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "no answer waited for the server";
    fake.release();
    std::vector<std::string> bodies;
    ASSERT_TRUE(waitUntil([&] {
        // Collected anew on each try, since the list of requests grows while the test waits.
        bodies.clear();
        for (const auto& r : fake.requests("/api/agent/plan"))
            if (r.method == "POST") bodies.push_back(r.body);
        return bodies.size() >= 2;
    }));
    // Two saves for three choices: "prepare" with 14 days was replaced by "off" with 30 before its
    // turn came. The last choice must also arrive last, or the server would keep an old one.
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"days":7,"mode":"auto"})", R"({"days":30,"mode":"off"})"}));
}

TEST_F(ControlServerTest, ScheduleDoesNotLookAtTheBusyFlag) {
    // The workflow runs until TearDown opens the latch, so the save below has to get through
    // beside it.
    ASSERT_TRUE(startWork("scan", waiting()));
    EXPECT_TRUE(okOf("/schedule", R"({"mode":"auto","days":7})"));
    EXPECT_TRUE(waitUntil([&] { return !fake.requests("/api/agent/plan").empty(); }));
}

TEST_F(ControlServerTest, ResetLeavesTheErrorViewForTheRightPhase) {
    // The view after an error depends on whether this PC is connected: true leads to "connected",
    // false to "welcome".
    for (bool connected : {true, false}) {
        tracker().set([connected](Status& s) {
            s.phase = "error";
            s.connected = connected;
            s.error = "Something failed";
            s.steps = {Step{"pair", "Checking", "error", "no"}, Step{"scan", "Looking", "done", ""}};
            s.percent = 50;
            s.title = "Connecting this PC";
            s.message = "This takes about a minute.";
            s.notice = "Last cleanup freed 1 MB";
        });
        EXPECT_TRUE(okOf("/reset", "{}"));
        const Status s = tracker().snap();
        EXPECT_EQ(s.phase, connected ? "connected" : "welcome");
        EXPECT_EQ(s.error, "");
        // Error, steps and percentage belong to the failed run and are cleared. Title, message,
        // notice and connection are checked below to stay as they were.
        EXPECT_TRUE(s.steps.empty());
        EXPECT_EQ(s.percent, 0);
        EXPECT_EQ(s.title, "Connecting this PC");
        EXPECT_EQ(s.message, "This takes about a minute.");
        EXPECT_EQ(s.notice, "Last cleanup freed 1 MB");
        EXPECT_EQ(s.connected, connected);
    }
}

TEST_F(ControlServerTest, DisconnectPutsTheWholeStatusBack) {
    test::LogMark mark;
    // saveConfig gives back an error when it fails, so false means that the file was written.
    ASSERT_FALSE(saveConfig({fake.origin(), "svl_abc123"}));
    saveState(State{1700000000, 5, 9, 0});
    setAccessToken("svl_abc123");
    // Sets members of different kinds to values a new status would not have, so that one left over
    // shows up in the comparison.
    tracker().set([](Status& s) {
        s.phase = "connected";
        s.connected = true;
        s.reported = true;
        s.mode = "auto";
        s.days = 7;
        s.host = "PC";
        s.lastScan = 17;
        s.steps = {Step{"scan", "x", "done", ""}};
        s.update = "9.9.9";
    });
    EXPECT_EQ(post("/disconnect", "{}"), json::Value::parse(R"({"ok":true})"));
    // Compares the whole encoded status with a new one, which also covers members this test did
    // not set.
    EXPECT_EQ(json::encode(tracker().snap()), json::encode(Status{}));
    EXPECT_FALSE(test::exists(sb().dataFile("config.json")));
    EXPECT_FALSE(test::exists(sb().dataFile("state.json")));
    // The token in memory has to go along with the file, or the program would go on using it until
    // it ended.
    EXPECT_EQ(accessToken(), "");
    EXPECT_EQ(mark.linesWith("INFO  this PC was disconnected from the app window").size(), 1u);
}

TEST_F(ControlServerTest, OpenTakesExactlyLogsOrSite) {
    // The value must be "logs" or "site" in lower case. Other values are answered with yes as well
    // but open nothing.
    EXPECT_EQ(post("/open", R"({"what":"Logs"})"), json::Value::parse(R"({"ok":true})"));
    EXPECT_TRUE(okOf("/open", R"({"what":"SITE"})"));
    EXPECT_TRUE(okOf("/open", R"({"what":"elsewhere"})"));
    EXPECT_TRUE(okOf("/open", "{}"));
    // Opening runs beside the answer, so its absence can be judged only after a pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(test::exists(xdgLog())) << "nothing was opened";

    // The member's name may have capitals, unlike its value.
    EXPECT_TRUE(okOf("/open", R"({"What":"logs"})"));
    ASSERT_TRUE(waitUntil([&] { return test::exists(xdgLog()); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return test::readText(xdgLog()) == dataDir() + "\n"; }, 5s))
        << test::readText(xdgLog());
    // Removed so that the file found next must come from the second request.
    std::filesystem::remove(xdgLog());
    EXPECT_TRUE(okOf("/open", R"({"what":"site"})"));
    ASSERT_TRUE(waitUntil([&] { return test::exists(xdgLog()); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return test::readText(xdgLog()) == fake.origin() + "/\n"; }, 5s))
        << test::readText(xdgLog());
}

TEST_F(ControlServerTest, OpenNeverHandsTheSystemAnAddressThatIsNoWebAddress) {
    setServerURL("/usr/bin/xterm -e sh");
    EXPECT_TRUE(okOf("/open", R"({"what":"site"})"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(test::exists(xdgLog()));
}

TEST_F(ControlServerTest, ReportAnswersWhetherItWentThrough) {
    // This route answers after the report was sent, so its "ok" tells the outcome, unlike the one
    // of /schedule.
    EXPECT_TRUE(okOf("/report", "{}"));
    EXPECT_EQ(reportTrigger(), "user-request");
    EXPECT_TRUE(tracker().snap().reported);
    // Cleared by hand, so that the second, failing report has to leave it false.
    tracker().set([](Status& s) { s.reported = false; });
    fake.on("POST", "/api/client-log", Reply::json(500, "{}"));
    EXPECT_FALSE(okOf("/report", "{}"));
    EXPECT_FALSE(tracker().snap().reported);
}

// ------------------------------------------------------------------ bodies

TEST_F(ControlServerTest, AnObjectRunningPastTheFirst1024BytesHasNoMembers) {
    // With 1100 characters of padding, either object runs past the limit of 1024. In the first
    // body the code lies inside the limit and in the second beyond it; both are refused, because
    // the object does not end in time.
    const std::string pad(1100, 'x');
    for (const std::string& body : {R"({"code":"R3VT-8HWN","pad":")" + pad + "\"}",
                                    R"({"pad":")" + pad + R"(","code":"R3VT-8HWN"})"}) {
        tracker().set([](Status& s) { s = Status{}; });
        EXPECT_EQ(post("/connect", body), json::Value::parse(R"({"ok":false})"));
        EXPECT_EQ(tracker().snap().error, kBadCode);
    }
    // A code that was visible in the part that was read must not have been used.
    EXPECT_TRUE(pairs().empty());
}

TEST_F(ControlServerTest, AShortObjectFollowedByMoreBytesIsReadNormally) {
    Raw raw;
    // The object ends early and some 5000 more bytes follow, so the limit cuts into blanks and not
    // into the object.
    raw.send(request("POST", "/connect", R"({"code":"r3vt-8hwn"})" + std::string(5000, ' ') + "more"));
    const RawAnswer a = raw.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_EQ(a.header("Connection"), "close") << "the rest of the body is not read";
    // The unread rest would otherwise be taken for the start of the next request, so the
    // connection has to end.
    EXPECT_TRUE(raw.closedWithin(5s));
    EXPECT_EQ(pairedCode(1), "R3VT8HWN");
}

TEST_F(ControlServerTest, AnObjectOfExactly1024BytesIsRead) {
    std::string body = R"({"code":"R3VT8HWN","pad":")";
    // The two bytes kept back are the closing quote and brace. The text before the padding has 26
    // bytes, so a limit of 1024 gives 996 times "y", and 26 + 996 + 2 is 1024.
    body += std::string(kMaxRequestBody - body.size() - 2, 'y') + "\"}";
    ASSERT_EQ(body.size(), kMaxRequestBody);
    EXPECT_TRUE(okOf("/connect", body));
    EXPECT_EQ(pairedCode(1), "R3VT8HWN");
}

TEST_F(ControlServerTest, AChunkedBodyIsReadAndTheConnectionGoesOn) {
    Raw raw;
    const std::string head = "POST /connect HTTP/1.1\r\nHost: " + hostValue() + "\r\nX-Key: " + world().key +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: "a" stands for the ten bytes up to the "r" and 9 for the rest
    // of the code with its quote. The size with an extension, the split in the middle of the code
    // and the trailer must not disturb the reading.
    raw.send(head + "a\r\n{\"code\":\"r\r\n9;ext=1\r\n3vt-8hwn\"\r\n1\r\n}\r\n0\r\nTrailer: x\r\n\r\n");
    const RawAnswer a = raw.read();
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_NE(a.header("Connection"), "close");
    EXPECT_EQ(pairedCode(1), "R3VT8HWN");
    // The next request on the same connection is understood only if the chunks were read to the
    // very end, trailer included.
    raw.send(request("GET", "/ping"));
    EXPECT_EQ(raw.read().body, "sorvel");
}

TEST_F(ControlServerTest, BadFramingIsRefusedBeforeAnyRoute) {
    // Lengths that are no plain number, that are given twice or that stand beside a transfer
    // coding, and codings other than a single "chunked". In such cases two readers could disagree
    // on where the body ends.
    for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
             {"Content-Length: abc"},
             {"Content-Length: -1"},
             {"Content-Length: 2, 2"},
             {"Content-Length: 2", "Content-Length: 3"},
             {"Content-Length: 99999999999999999999999"},
             {"Transfer-Encoding: gzip"},
             {"Transfer-Encoding: chunked", "Content-Length: 2"},
             {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
         }) {
        // Host and key are right, so a refusal can come only from the framing.
        std::string r = "POST /scan HTTP/1.1\r\nHost: " + hostValue() + "\r\nX-Key: " + world().key + "\r\n";
        for (const auto& h : headers) r += h + "\r\n";
        Raw raw;
        raw.send(r + "\r\n{}");
        const RawAnswer a = raw.read();
        EXPECT_EQ(a.status, 400) << headers[0];
        // Where the next request would begin is unknown, so the connection cannot be used further.
        EXPECT_TRUE(raw.closedWithin(5s)) << headers[0];
    }
    EXPECT_FALSE(isBusy());
    EXPECT_TRUE(fake.requests().empty());
}

// ------------------------------------------------------------------ methods

TEST_F(ControlServerTest, NoMethodStartsAWorkflowWithoutTheKey) {
    // The guard stands in front of the method, so these known methods are refused with the same
    // 403.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "HEAD", "TRACE", "CONNECT", "PRI"}) {
        Raw raw;
        raw.send(request(method, "/scan", "{}", {}, false));
        // The answer to HEAD announces a length without sending the bytes, so read() has to be
        // told not to wait for them.
        const RawAnswer a = raw.read(10s, std::string(method) == "HEAD");
        EXPECT_EQ(a.status, 403) << method;
    }
    // These fail while the request line is parsed, before the guard is asked, hence 400 and not
    // 403. "GET /scan" as the method makes a line with one word too many.
    for (const char* method : {"BREW", "scan", "GET /scan"}) {
        const RawAnswer a = rawOnce(request(method, "/scan", "{}", {}, false));
        EXPECT_EQ(a.status, 400) << method;
    }
    // Not even with the key: the library refuses a method it does not know.
    EXPECT_EQ(rawOnce(request("BREW", "/scan", "{}")).status, 400);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(isBusy());
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ControlServerTest, EveryMethodIsAnsweredAlike) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
        // GET goes without a body here; the other methods carry one, which the route has to take
        // without complaint.
        const RawAnswer a = rawOnce(request(method, "/ping", std::string(method) == "GET" ? "" : "{}"));
        EXPECT_EQ(a.status, 200) << method;
        EXPECT_EQ(a.body, "sorvel") << method;
    }
    Raw raw;
    raw.send(request("HEAD", "/ping"));
    const RawAnswer head = raw.read(10s, true);
    EXPECT_EQ(head.status, 200);
    // Six is the length of "sorvel": HEAD states the size that GET would send.
    EXPECT_EQ(head.header("Content-Length"), "6");
    // The method makes no difference for routes that act either: PUT starts a scan as POST does,
    // so it has to be waited for.
    auto put = cli.Put("/scan", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, "{\"ok\":true}\n");
    ASSERT_TRUE(waitIdle());
}

// ------------------------------------------------------------------ connections and bad input

TEST_F(ControlServerTest, OneKeptAliveConnectionCarriesManyQuickAnswers) {
    Raw raw;
    const auto t0 = std::chrono::steady_clock::now();
    // Each request waits for the answer before it, so a delay per answer adds up: 40 ms each would
    // make 12 s for 300.
    for (int i = 0; i < 300; ++i) {
        raw.send(request("GET", "/s"));
        const RawAnswer a = raw.read();
        ASSERT_EQ(a.status, 200) << i;
        // Staying open is the default in HTTP/1.1, so the header is not expected at all.
        ASSERT_FALSE(a.has("Connection")) << i;
    }
    // 300 delayed acknowledgements alone would take 12 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // False here means that the connection was still open when the time ran out.
    EXPECT_FALSE(raw.closedWithin(50ms));
}

TEST_F(ControlServerTest, PipelinedRequestsAreAnsweredInOrder) {
    Raw raw;
    // Three requests in one piece. The 404 in the middle makes a wrong order visible, and read()
    // keeps the bytes of the later answers for the calls that follow.
    raw.send(request("GET", "/ping") + request("GET", "/favicon.ico") + request("GET", "/ping"));
    EXPECT_EQ(raw.read().body, "sorvel");
    EXPECT_EQ(raw.read().status, 404);
    EXPECT_EQ(raw.read().body, "sorvel");
}

TEST_F(ControlServerTest, AClientThatAsksToCloseGetsOneAnswerAndTheEnd) {
    Raw raw;
    // The header is a list of words in any case, so "Close" has to be found behind "keep-alive".
    raw.send(request("GET", "/ping", "", {"Connection: keep-alive, Close"}));
    const RawAnswer a = raw.read();
    EXPECT_EQ(a.body, "sorvel");
    EXPECT_EQ(a.header("Connection"), "close");
    // The first and the last place are the same only when the header appears once.
    EXPECT_EQ(a.head.find("Connection:"), a.head.rfind("Connection:")) << "one Connection header: " << a.head;
    EXPECT_TRUE(raw.closedWithin(5s));
}

TEST_F(ControlServerTest, AClientThatExpectsContinueGetsItThenTheAnswer) {
    Raw raw;
    const std::string body = R"({"code":"r3vt-8hwn"})";
    // Written out by hand, because request() sends the body together with the head, and here the
    // head must go alone.
    raw.send("POST /connect HTTP/1.1\r\nHost: " + hostValue() + "\r\nX-Key: " + world().key +
             "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // The interim answer has no Content-Length, so read() returns after its head and leaves the
    // final answer for the next call.
    EXPECT_EQ(raw.read().status, 100);
    raw.send(body);
    EXPECT_EQ(raw.read().body, "{\"ok\":true}\n");
    EXPECT_EQ(pairedCode(1), "R3VT8HWN");
}

TEST_F(ControlServerTest, TheBodyOfAGetCannotPassForARequest) {
    Raw raw;
    // A complete request with the right key, used as a body. A server that skipped the body of a
    // GET would find it next on the connection and start a scan.
    const std::string smuggled = request("POST", "/scan", "{}");
    raw.send(request("GET", "/ping", smuggled));
    EXPECT_EQ(raw.read().body, "sorvel");
    raw.send(request("GET", "/ping"));
    // The second ping being answered in its turn shows that the body was consumed to its last
    // byte.
    EXPECT_EQ(raw.read().body, "sorvel");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(isBusy());
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ControlServerTest, HugeHeadsAreRefusedAndTheServerGoesOn) {
    // The last case gives its length as a number, because it contains zero bytes that would
    // otherwise end the string early.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one huge header line", request("GET", "/s", "", {"X-Big: " + std::string(100000, 'a')})},
        {"many header lines", [] {
             std::vector<std::string> h;
             for (int i = 0; i < 2000; ++i) h.push_back("X-H" + std::to_string(i) + ": " + std::string(60, 'b'));
             return request("GET", "/s", "", h);
         }()},
        {"a huge request line", request("GET", "/s?x=" + std::string(20000, 'c'))},
        {"bytes that are no request", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)},
    };
    for (const auto& [what, bytes] : cases) {
        Raw raw;
        raw.send(bytes);
        const RawAnswer a = raw.read();
        // Any refusal of the 400 kind will do, since the cases fail for different reasons.
        EXPECT_GE(a.status, 400) << what;
        EXPECT_LT(a.status, 500) << what;
        EXPECT_TRUE(raw.closedWithin(5s)) << what;
        // Asked after each case, so a failure names the input that stopped the server.
        auto poll = cli.Get("/s");
        ASSERT_TRUE(poll) << what;
        EXPECT_EQ(poll->status, 200) << what;
    }
}

TEST_F(ControlServerTest, ABodyThatNeverEndsHoldsOnlyItsOwnConnection) {
    // Without the key: refused at once, the body not waited for.
    Raw stranger;
    // Announces a million bytes and sends eight, without a key.
    stranger.send("POST /connect HTTP/1.1\r\nHost: " + hostValue() + "\r\nContent-Length: 1000000\r\n\r\n{\"code\":");
    const RawAnswer refused = stranger.read(3s);
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(stranger.closedWithin(3s));
    // With the key: the server waits for it, and answers everyone else.
    Raw stalled;
    // request() writes a length of 0 for an empty POST, so the head is cut in front of that line
    // and a length of a million is put in its place.
    stalled.send(request("POST", "/connect", "").substr(0, request("POST", "/connect", "").find("Content-Length")) +
                 "Content-Length: 1000000\r\n\r\n{\"code\":");
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = cli.Get("/s");
        ASSERT_TRUE(res);
        // The stalled connection is still waiting during these polls, so one that blocked the
        // others would show here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    // Still open: the server goes on waiting for the body, and no workflow has started on the part
    // it has.
    EXPECT_FALSE(stalled.closedWithin(100ms));
    EXPECT_FALSE(isBusy());
}

TEST_F(ControlServerTest, TwoHundredIdleConnectionsDoNotStopThePolls) {
    // Keeps the connections open until the test ends; dropping one would close it.
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>());
    // Half of them begin a request and stop.
    for (int i = 0; i < 100; ++i) idle[i]->send("GET /s HTTP/1.1\r\nHost: ");
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = cli.Get("/s");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
        // A limit on each poll, so a single slow one is not hidden by quick ones.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
}

TEST_F(ControlServerTest, AConnectionWithoutTheKeyHasAShortDeadlineForItsFirstHead) {
    // The stranger connects and sends nothing, while the other connection shows the key with its
    // first request.
    Raw stranger, page;
    page.send(request("GET", "/ping"));
    ASSERT_EQ(page.read().body, "sorvel");
    // The page's kept-alive connection waits out the whole head time-out;
    // one that never showed the key is closed well before it.
    EXPECT_TRUE(stranger.closedWithin(5s));
    // Waiting a further second without an end shows that the short deadline no longer applies to a
    // connection that has shown the key.
    EXPECT_FALSE(page.closedWithin(1s));
    page.send(request("GET", "/ping"));
    EXPECT_EQ(page.read().body, "sorvel");
    // A refused request proves nothing.
    Raw wrong;
    wrong.send(request("GET", "/s", "", {"X-Key: " + std::string(32, '0')}, false));
    EXPECT_EQ(wrong.read().status, 403);
    // Answered, but still on the short deadline, because its request did not pass.
    EXPECT_TRUE(wrong.closedWithin(5s));
}

// Idle connections past the limit, slow heads, a wrong-key flood and a
// stream of new connections, all at once and all from this machine: the
// page's polls, each on a new connection, are all answered.
TEST_F(ControlServerTest, AFloodWithoutTheKeyCannotCrowdOutThePage) {
    // The limit on open files decides how large the flood can be, so it is raised as far as the
    // system allows.
    const std::size_t limit = platform::raiseOpenFileLimit();
    // Both ends of every connection live in this process.
    const int idleCount = static_cast<int>(std::min<std::size_t>(1000, (limit - 256) / 2 - 200));
    // With a limit of 4096 the sum gives 1720, which is cut to 1000. With 1024 it gives 184, too
    // few to fill the server, and the test is skipped.
    if (idleCount <= 600) GTEST_SKIP() << "too few descriptors for more connections than the server's limit";
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < idleCount; ++i) idle.push_back(std::make_unique<Raw>());

    std::atomic<bool> stop{false};
    // Slow heads: a byte at a time, on 100 connections in turn.
    std::thread slow([&] {
        // The connections belong to the thread and close when it ends.
        std::vector<std::unique_ptr<Raw>> conns;
        for (int i = 0; i < 100; ++i) conns.push_back(std::make_unique<Raw>());
        const std::string head = request("GET", "/s", "", {}, false);
        // The position runs through the head and starts over at its end. In each turn the 100
        // connections get the same byte, followed by a pause of 10 ms.
        for (std::size_t at = 0; !stop; at = (at + 1) % head.size()) {
            // A failed send is ignored, since the server may close such a connection at any time.
            for (auto& c : conns) (void)c->send(head.substr(at, 1));
            std::this_thread::sleep_for(10ms);
        }
    });
    // Wrong keys as fast as they are answered, on a kept-alive connection
    // and opened anew whenever the server ends it.
    std::atomic<int> refused{0};
    std::thread wrong([&] {
        const std::string bad = request("GET", "/s", "", {"X-Key: " + std::string(32, 'f')}, false);
        while (!stop) {
            // A new connection whenever the inner loop ends, which happens when a send fails or no
            // 403 comes back.
            Raw c;
            while (!stop && c.send(bad) && c.read(2s).status == 403) ++refused;
        }
    });
    // New connections that never send a byte.
    std::thread churn([&] {
        std::vector<std::unique_ptr<Raw>> conns;
        while (!stop) {
            conns.push_back(std::make_unique<Raw>());
            // Dropping the first element closes the oldest connection, so about 200 stay open
            // while new ones keep coming.
            if (conns.size() > 200) conns.erase(conns.begin());
        }
    });

    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    const int polls = 100;
    for (int i = 0; i < polls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // A new connection for each poll, so the page gets no help from one that has already shown
        // its key.
        Raw poller;
        poller.send(request("GET", "/s"));
        if (poller.read(5s).status == 200) ++answered;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    // The threads are stopped and joined before anything is judged; a thread object destroyed
    // while still joinable would end the whole program.
    stop = true;
    slow.join();
    wrong.join();
    churn.join();
    EXPECT_EQ(answered, polls) << "slowest poll "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    // Makes sure the flood of wrong keys really took place.
    EXPECT_GT(refused.load(), 0);
}

TEST_F(ControlServerTest, TheHeadTimeOutClosesIdleSlowAndKeptAliveConnections) {
    // Shortened so that the test need not sit through the normal time-out; TearDown puts it back.
    setHeaderReadTimeout(400ms);
    Raw idle, slow, kept;
    // This connection has shown the key, so it is closed by the head time-out and not by the
    // shorter deadline for strangers.
    kept.send(request("GET", "/ping"));
    EXPECT_EQ(kept.read().body, "sorvel");
    const auto t0 = std::chrono::steady_clock::now();
    // One byte every 50 ms: each read is quick, the head as a whole is not.
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const std::string head = request("GET", "/s");
        // Stops one byte short of the end, so the head never becomes complete and no answer can be
        // the reason for the close.
        for (std::size_t i = 0; i < head.size() - 1 && !stop; ++i) {
            // Fails once the server has closed the connection, and the thread is then done.
            if (!slow.send(head.substr(i, 1))) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(idle.closedWithin(3s));
    EXPECT_TRUE(kept.closedWithin(3s));
    EXPECT_TRUE(slow.closedWithin(3s));
    stop = true;
    dribble.join();
    // None of this may happen too soon either. The bound lies a little under 400 ms, because the
    // connections were opened before the time was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
    // A request that is quick enough is still answered.
    EXPECT_EQ(rawOnce(request("GET", "/ping")).body, "sorvel");
}

TEST_F(ControlServerTest, AConnectionIsNotClosedWhileItsClientIsBusyWithinTheTimeOut) {
    setHeaderReadTimeout(1000ms);
    Raw raw;
    for (int i = 0; i < 5; ++i) {
        // Five pauses of 400 ms make two seconds, twice the time-out, while each one alone stays
        // below it. A limit counted from the start of the connection would end it on the way.
        std::this_thread::sleep_for(400ms);
        raw.send(request("GET", "/ping"));
        ASSERT_EQ(raw.read().body, "sorvel") << "the wait begins again after each answer";
    }
}

}  // namespace
}  // namespace sorvel
