/*
 * Stands in for the outside world in tests: real HTTP servers on the loopback address, a clock
 * that never really waits, and a window on the log. A test scripts FakeServer's replies by method
 * and path; worker threads record each request, pick the next reply and may delay, hold or stall
 * it. The test and those threads share the scripts, records and flags under one mutex, with one
 * condition variable to wake either side. RawServer sends given bytes unaltered from a Perl child
 * process. ServerLink points the program's global server, token and clock at the test's own and
 * puts the server and token back afterwards.
 */
#include "tests/support/fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/connection.h"
#include "core/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace sorvel::test {
namespace {

// Header names do not depend on case, so they are stored and looked up through this. Only ASCII
// letters change, whatever the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Many tests hold connections open (stalled bodies, held replies) while
// others arrive.
constexpr std::size_t kServerTasks = 64;

}  // namespace

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "text/html";
    return r;
}

Reply Reply::redirect(const std::string& location, int status) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain";
    r.headers.emplace_back("Location", location);
    return r;
}

bool Recorded::has(std::string_view name) const { return headers.count(lower(name)) > 0; }

// An absent header and an empty one both give an empty string; has() tells them apart.
std::string Recorded::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// Going through a set sorts the names and drops repeats, so a test can compare the list directly.
std::vector<std::string> Recorded::headerNames() const {
    std::set<std::string> names;
    for (const auto& [k, v] : headers) names.insert(k);
    return {names.begin(), names.end()};
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) {
    // A blocked handler keeps its worker, so with too few of them the held replies would starve
    // the requests a test sends next.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerTasks); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    // Binding before the thread starts makes the port known to the test at once.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind a port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the loop runs, so do not hand out a server
    // that could not be stopped.
    while (!server_->is_running()) std::this_thread::yield();
}

// The order matters: handlers may be waiting in a hold or a stall, and join() would hang on them
// unless `ending_` is set and announced first. Setting it under the lock keeps a handler from
// missing the wake-up between its check and its wait.
FakeServer::~FakeServer() {
    {
        std::lock_guard g(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string FakeServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
    onSequence(method, path, {std::move(reply)});
}

// Replaces any earlier script for the same method and path and starts again at its first reply.
void FakeServer::onSequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard g(lock_);
    scripts_[{method, path}] = Script{std::move(replies), 0};
}

// Lasting, not a single pulse: replies marked `hold` that are asked for later pass straight
// through too.
void FakeServer::release() {
    {
        std::lock_guard g(lock_);
        released_ = true;
    }
    changed_.notify_all();
}

// Only the records go; scripts keep their place in their sequence. waitForRequests() counts from
// zero again.
void FakeServer::clearRequests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

std::vector<Recorded> FakeServer::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

std::vector<Recorded> FakeServer::requests(const std::string& path) const {
    std::lock_guard g(lock_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts requests to every path since the last clear, and gives false if the limit passes first.
bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, limit, [&] { return requests_.size() >= n; });
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) {
        // The library's own notes about the connection, not sent by the client.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        rec.headers.emplace(lower(k), v);
    }

    // The reply is copied out so that the lock can be let go before it is sent, and the script may
    // be replaced meanwhile.
    std::optional<Reply> reply;
    {
        std::lock_guard g(lock_);
        // Recorded before any answer goes out, so a client that has its reply can count on finding
        // the request here, even one that got a 404.
        requests_.push_back(rec);
        // The decoded path, or the target as sent (for paths with escapes).
        auto it = scripts_.find({req.method, req.path});
        if (it == scripts_.end()) it = scripts_.find({req.method, req.target});
        if (it != scripts_.end() && !it->second.replies.empty()) {
            Script& s = it->second;
            // The last reply repeats: with two replies, `next` of 0, 1, 2 picks 0, 1, 1. The
            // emptiness check above keeps size() - 1 from wrapping.
            reply = s.replies[std::min(s.next, s.replies.size() - 1)];
            ++s.next;
        }
    }
    changed_.notify_all();

    if (!reply) {
        res.status = 404;
        res.set_content("no script for " + req.method + " " + req.path, "text/plain");
        return;
    }
    {
        std::unique_lock g(lock_);
        // Waiting gives up the lock, so other requests go on. Only the server's end cuts a delay
        // short; release() does not.
        if (reply->delay.count() > 0) changed_.wait_for(g, reply->delay, [&] { return ending_; });
        if (reply->hold) changed_.wait(g, [&] { return released_ || ending_; });
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (!reply->stallAfter) {
        res.set_content(reply->body, reply->contentType);
        return;
    }
    // The library calls the provider after this function has returned and `reply` is gone, so the
    // body needs shared ownership.
    auto body = std::make_shared<std::string>(reply->body);
    // The full length is announced but only this much is sent. For a body of 10 stalled after 4,
    // the first call writes 4 bytes, and the next, at offset 4, waits until the server ends and
    // then breaks off.
    const std::size_t sendFirst = std::min(*reply->stallAfter, body->size());
    res.set_content_provider(body->size(), reply->contentType,
                             [this, body, sendFirst](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < sendFirst) {
                                     sink.write(body->data() + offset, sendFirst - offset);
                                     return true;
                                 }
                                 std::unique_lock g(lock_);
                                 changed_.wait(g, [&] { return ending_; });
                                 return false;
                             });
}

// The inner scope ends the server before the return, so the port was really given out by the
// system but is no longer listened on.
int closedPort() {
    int port = 0;
    {
        FakeServer server;
        port = server.port();
    }
    return port;
}

// ------------------------------------------------------------------ RawServer

namespace {

// Serves one connection at a time and reads only up to the blank line after the headers. The port
// is written to a temporary file and renamed, so the waiting constructor never reads half a
// number. A request for /quit ends the loop, and the alarm ends a process nobody stops after 300
// seconds.
constexpr const char* kRawServerScript = R"perl(
use strict;
use IO::Socket::INET;
my ($portFile, $replyFile) = @ARGV;
alarm 300;
my $reply = do { local $/; open(my $r, '<:raw', $replyFile) or die "reply: $!"; <$r> };
my $s = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0,
                              Proto => 'tcp', ReuseAddr => 1) or die "listen: $!";
open(my $p, '>', "$portFile.tmp") or die "port: $!";
print $p $s->sockport;
close $p;
rename("$portFile.tmp", $portFile);
while (my $c = $s->accept) {
    binmode $c;
    my $head = '';
    while (defined(my $line = <$c>)) { $head .= $line; last if $line eq "\r\n"; }
    if ($head =~ m{^\S+ /quit }) { close $c; last; }
    print $c $reply;
    close $c;
}
)perl";

// The process id keeps test programs running side by side apart, the counter the servers within
// one.
std::string uniqueDir() {
    static std::atomic<int> counter{0};
    return platform::joinPath(platform::tempDir(), "sorvel-raw-" + std::to_string(platform::processId()) + "-" +
                                                       std::to_string(counter++));
}

}  // namespace

RawServer::RawServer(std::string reply) : dir_(uniqueDir()) {
    fs::create_directories(dir_);
    const std::string replyFile = dir_ + "/reply";
    const std::string portFile = dir_ + "/port";
    // The unnamed stream closes at the end of this statement, so the reply is complete on disk
    // before Perl reads it.
    std::ofstream(replyFile, std::ios::binary) << reply;
    platform::Launch launch;
    launch.program = "perl";
    launch.args = {"-e", kRawServerScript, portFile, replyFile};
    // `launch` is captured by value because the thread outlives this constructor.
    thread_ = std::thread([launch] { (void)platform::runAndWait(launch); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(portFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(portFile);
    in >> port_;
    if (port_ <= 0) {
        // Destroying a joinable thread ends the program, so it is let go before the throw.
        thread_.detach();
        throw std::runtime_error("raw server: perl did not start");
    }
}

// The quit request lets the script end and the thread's wait return; only then is the directory
// removed. The script closes without answering, so the request's result means nothing.
RawServer::~RawServer() {
    platform::HttpRequest quit;
    quit.url = origin() + "/quit";
    quit.timeout = std::chrono::seconds(5);
    (void)platform::httpSend(quit);
    thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string RawServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// ------------------------------------------------------------- test helpers

std::chrono::system_clock::time_point RecordingClock::now() {
    std::lock_guard g(lock_);
    return now_;
}

// Returns at once and moves now() on by `d`, so code that waits between tries runs through without
// delay.
void RecordingClock::sleep(std::chrono::milliseconds d) {
    std::function<void()> hook;
    {
        std::lock_guard g(lock_);
        sleeps_.push_back(d);
        now_ += d;
        hook = hook_;
    }
    // Called on a copy and outside the lock, so the hook may itself use this clock without a
    // deadlock.
    if (hook) hook();
}

std::vector<std::chrono::milliseconds> RecordingClock::sleeps() const {
    std::lock_guard g(lock_);
    return sleeps_;
}

void RecordingClock::onSleep(std::function<void()> hook) {
    std::lock_guard g(lock_);
    hook_ = std::move(hook);
}

ServerLink::ServerLink(const std::string& origin, const std::string& token)
    : savedServer_(serverURL()), savedToken_(accessToken()) {
    setServerURL(origin);
    setAccessToken(token);
    setClock(&clock);
}

// The clock is a member of this object, so the global pointer to it must be cleared before it is
// destroyed.
ServerLink::~ServerLink() {
    setClock(nullptr);
    setServerURL(savedServer_);
    setAccessToken(savedToken_);
}

// The counter makes each mark unique, so a later mark is not taken for an earlier one.
LogMark::LogMark() {
    static std::atomic<int> counter{0};
    marker_ = "-- test mark " + std::to_string(counter++) + " --";
    logLine(Level::Info, "%s", marker_);
}

// The mark is compared with the end of the line, whatever the log puts in front. If it is no
// longer among the last kRecentLines lines, the result is empty.
std::vector<std::string> LogMark::lines() const {
    const std::vector<std::string> all = logTail(kRecentLines);
    std::vector<std::string> out;
    bool after = false;
    for (const auto& line : all) {
        if (after) out.push_back(line);
        else if (line.size() >= marker_.size() && line.compare(line.size() - marker_.size(), marker_.size(), marker_) == 0)
            after = true;
    }
    return out;
}

std::vector<std::string> LogMark::linesWith(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace sorvel::test
