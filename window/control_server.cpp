#include "window/control_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/connection.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/patterns.h"
#include "cleanup/restore.h"
#include "platform/platform.h"
#include "server/api.h"
#include "window/page/page.h"
#include "workflows/check_cycle.h"
#include "workflows/flows.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// ------------------------------------------------------------------ texts

constexpr const char* kHostFormat = "127.0.0.1:%d";
constexpr const char* kPageAddressFormat = "http://127.0.0.1:%d/?k=%s";
constexpr const char* kReadyFormat = "app window ready on 127.0.0.1:%d";
constexpr const char* kPanicFormat = "panic in %s: %v";
constexpr const char* kPanicText = "Sorvel hit an unexpected problem. A report was sent so it can be fixed.";
constexpr const char* kBadCodeText = "That code does not look right. It has 8 letters and numbers, like R3VT-8HWN.";
constexpr const char* kWindowClosedText = "window closed";
constexpr const char* kDisconnectedText = "this PC was disconnected from the app window";
constexpr const char* kUnknownFailureText = "unknown failure";
constexpr const char* kListenFailedFormat = "could not listen on 127.0.0.1: %s";
constexpr const char* kNoKeyText = "no access key could be made for the app window";
constexpr const char* kAlreadyServingText = "the app window's control server is already running";
constexpr const char* kNoServingTaskFormat = "could not start serving the app window: %s";
constexpr const char* kNoWorkTaskFormat = "could not start %s: %s";
constexpr const char* kListenerBrokeFormat = "the app window's listener stopped: %s";
constexpr const char* kRequestFailedFormat = "an app window request failed: %s";
constexpr const char* kNotHttpSiteFormat = "not opening the website, its address is not usable: %v";
constexpr const char* kPlanNotSavedFormat = "The schedule could not be saved: %s";
constexpr const char* kNoPlanTaskFormat = "could not start saving the schedule: %s";
// "/restore" names the clean-up the user confirmed; another may have become
// the last one since the window showed it, or this one may be gone.
constexpr const char* kUndoNewerText =
    "A newer clean-up has run since this one was shown, so nothing was undone. Look at what the undo offers now.";
constexpr const char* kUndoGoneText =
    "That clean-up can no longer be undone: it was undone already, or its backup is gone. Nothing was changed.";

constexpr const char* kForbiddenBody = "forbidden\n";
constexpr const char* kNotFoundBody = "404 page not found\n";
constexpr const char* kBadRequestBody = "400 bad request\n";
constexpr const char* kServerErrorBody = "500 internal server error\n";

constexpr const char* kPageCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr const char* kNoStore = "no-store";

constexpr const char* kKeyHeader = "X-Key";
constexpr const char* kKeyQuery = "k";
constexpr const char* kNoSniffHeader = "X-Content-Type-Options";
constexpr const char* kNoSniff = "nosniff";
constexpr const char* kReferrerHeader = "Referrer-Policy";
constexpr const char* kNoReferrer = "no-referrer";
constexpr const char* kCspHeader = "Content-Security-Policy";
constexpr const char* kCacheHeader = "Cache-Control";

// Names of HTTP itself.
constexpr const char* kHostHeader = "Host";
constexpr const char* kLengthHeader = "Content-Length";
constexpr const char* kEncodingHeader = "Transfer-Encoding";
constexpr const char* kChunked = "chunked";
constexpr const char* kConnectionHeader = "Connection";
constexpr const char* kClose = "close";
constexpr const char* kKeepAliveHeader = "Keep-Alive";
constexpr const char* kAcceptEncodingHeader = "Accept-Encoding";

// The workflows' names, in the log and in the trigger of a panic's report.
constexpr const char* kConnectWork = "connect";
constexpr const char* kScanWork = "scan";
constexpr const char* kUpdateWork = "update";
constexpr const char* kRestoreWork = "restore";
constexpr const char* kPreviewWork = "preview";

constexpr const char* kPanicTriggerPrefix = "panic-";
constexpr const char* kUserReportTrigger = "user-request";
constexpr const char* kOpenLogs = "logs";
constexpr const char* kOpenSite = "site";
constexpr const char* kPlanModes[] = {"off", "prepare", "auto"};
constexpr const char* kDefaultPlanMode = "off";

// ------------------------------------------------------------------ limits

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kLogTailLines = 120;
constexpr int kMinPlanDays = 1;
constexpr int kMaxPlanDays = 90;
constexpr int kDefaultPlanDays = 7;

// The request line and headers together, at most; past it the request is
// refused. Keeps a client that sends headers for ten seconds at loopback
// speed from filling the memory.
constexpr std::size_t kMaxHeadBytes = 65536;
// A chunk-size line of a chunked body, at most.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kReadChunk = 16384;
// Connections served at once. Each has a task of its own, and each waits
// for its client without a time-out once the headers are in, so their
// number must stop somewhere. At the limit, the oldest connection that has
// not yet sent a request past the guard is closed to make room: whoever
// cannot show the key can never crowd out the page.
constexpr std::size_t kMaxConnections = 512;
// Until a connection has sent a request past the guard, its request head
// must arrive within this (or the head time-out, when that is shorter).
constexpr std::chrono::milliseconds kFirstHeadTimeout{2000};
// When a connection is closed with bytes of the client's still unread (a
// body past the cap, say), the answer is followed by the end of our side
// and the client's bytes are read away for this long, so that the client
// reads the answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 1048576;
constexpr std::chrono::milliseconds kAcceptBackoff{10};

// ------------------------------------------------------------------ process-wide values

// Never destroyed: connection and workflow tasks outlive main.
struct ServerState {
    std::mutex serveLock;  // serveUI against itself
    bool serving = false;
    int port = 0;           // uiPort
    std::string key;        // uiKey
    std::string hostValue;  // "127.0.0.1:<uiPort>"

    std::mutex busyLock;
    bool busy = false;
    std::uint64_t busyWrites = 0;    // under busyLock: how often the flag was written
    std::uint64_t busyMirrored = 0;  // inside tracker().set only: the write last mirrored

    std::mutex watchLock;
    WindowWatch watch;

    // The schedule is saved on a task of its own, the latest choice last.
    std::mutex planLock;
    bool planSaving = false;
    std::optional<std::pair<std::string, int>> planPending;
    std::string planNotice;  // the notice of the last failed save, while it shows

    std::atomic<long long> headerTimeoutMs{std::chrono::milliseconds(kHeaderReadTimeout).count()};
};

// Every connection being served, oldest first.
class Slots {
public:
    struct Slot {
        std::shared_ptr<platform::TcpConnection> socket;
        bool proven = false;   // a request of it passed the guard
        bool evicted = false;  // closed for room; its task still ends it
    };
    using Handle = std::list<Slot>::iterator;

    // A place for a new connection, made by closing the oldest unproven one
    // at the limit; none when every connection has proven itself.
    std::optional<Handle> admit(std::shared_ptr<platform::TcpConnection> socket) {
        std::lock_guard g(lock_);
        if (live_ >= kMaxConnections) {
            auto oldest = std::find_if(all_.begin(), all_.end(), [](const Slot& s) { return !s.proven && !s.evicted; });
            if (oldest == all_.end()) return std::nullopt;
            // Only woken here; its own task closes it, after it has left.
            oldest->socket->interrupt();
            oldest->evicted = true;
            --live_;
        }
        all_.push_back(Slot{std::move(socket)});
        ++live_;
        return std::prev(all_.end());
    }
    void prove(Handle h) {
        std::lock_guard g(lock_);
        h->proven = true;
    }
    bool proven(Handle h) {
        std::lock_guard g(lock_);
        return h->proven;
    }
    // Before the socket is closed: from here on nobody else touches it.
    void leave(Handle h) {
        std::lock_guard g(lock_);
        if (!h->evicted) --live_;
        all_.erase(h);
    }

private:
    std::mutex lock_;
    std::list<Slot> all_;
    std::size_t live_ = 0;  // not evicted
};

Slots& slots() {
    static auto* s = new Slots;
    return *s;
}

ServerState& st() {
    static auto* s = new ServerState;
    return *s;
}

// ------------------------------------------------------------------ records

struct CodeBody {
    std::string code;
    static constexpr auto fields() { return std::tuple{json::field("code", &CodeBody::code)}; }
};

struct PlanBody {
    std::string mode;
    int days = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("mode", &PlanBody::mode), json::field("days", &PlanBody::days)};
    }
};

struct OpenBody {
    std::string what;
    static constexpr auto fields() { return std::tuple{json::field("what", &OpenBody::what)}; }
};

struct OkAnswer {
    bool ok = false;
    static constexpr auto fields() { return std::tuple{json::field("ok", &OkAnswer::ok)}; }
};

// The clean-up that "Undo the last clean-up" would take back: when it ran,
// what it cleaned and how much; "ok" false when there is none.
struct UndoAnswer {
    bool ok = false;
    std::string job;  // what "/restore" is to name
    std::int64_t at = 0;
    std::vector<std::string> categories;
    std::int64_t bytes = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("ok", &UndoAnswer::ok), json::field("job", &UndoAnswer::job),
                          json::field("at", &UndoAnswer::at), json::field("categories", &UndoAnswer::categories),
                          json::field("bytes", &UndoAnswer::bytes)};
    }
};

struct RestoreBody {
    std::string job;
    static constexpr auto fields() { return std::tuple{json::field("job", &RestoreBody::job)}; }
};

// "ok" false with no error: another workflow is running.
struct RestoreAnswer {
    bool ok = false;
    std::string error;
    static constexpr auto fields() {
        return std::tuple{json::field("ok", &RestoreAnswer::ok), json::field("error", &RestoreAnswer::error)};
    }
};

// ------------------------------------------------------------------ busy flag and workflows

// The flag's writes are numbered under the busy lock, and a mirror that
// arrives after a later write's mirror is dropped: a workflow that ends
// while the next one starts cannot leave "busy" false behind it.
std::uint64_t writeBusy(bool busy) {
    std::lock_guard g(st().busyLock);
    st().busy = busy;
    return ++st().busyWrites;
}

void mirrorBusy(bool busy, std::uint64_t write) {
    tracker().set([busy, write](Status& s) {
        std::uint64_t& last = st().busyMirrored;
        if (write < last) return;
        last = write;
        s.busy = busy;
    });
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kUnknownFailureText;
    }
}

// The catch of step 4.1: shown, logged and reported on the workflow's task.
void recover(const std::string& name, const std::exception_ptr& failure) {
    try {
        logLine(Level::Error, kPanicFormat, name, describe(failure));
        tracker().set([](Status& s) {
            s.phase = phase::kError;
            s.error = kPanicText;
        });
        (void)reportProblem(kPanicTriggerPrefix + name);
    } catch (...) {
        // Nothing more can be done about it here; busy still goes back.
    }
}

void runWorkflow(const std::string& name, const std::function<void()>& workflow) {
    try {
        workflow();
    } catch (...) {
        recover(name, std::current_exception());
    }
    try {
        setBusy(false);
    } catch (...) {
        // Only memory can fail here; the flag itself is already false.
    }
}

// ------------------------------------------------------------------ the request head, as sent

bool sameLetters(std::string_view a, std::string_view b) { return json::keyMatches(a, b); }

std::string_view trimSpace(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (sameLetters(trimSpace(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The header values that decide access and framing, exactly as the client
// sent them. The library's own header map cannot serve for these: it
// percent-decodes every value, so "127.0.0.1%3a<port>" would read as the
// right Host.
struct Head {
    std::vector<std::string> hosts;
    bool hasKeyHeader = false;
    std::string keyHeader;  // of the first "X-Key" line, even when that is empty
    std::vector<std::string> contentLengths;
    std::vector<std::string> transferEncodings;
    bool connectionClose = false;
};

// `raw` is the request line, the header lines and the blank line. Lines are
// taken as the library takes them: only those that end in CR LF count.
Head parseHead(std::string_view raw) {
    Head h;
    std::size_t at = raw.find('\n');
    if (at == std::string_view::npos) return h;
    ++at;  // past the request line
    while (at < raw.size()) {
        const std::size_t nl = raw.find('\n', at);
        if (nl == std::string_view::npos) break;
        std::string_view line = raw.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line.back() != '\r') continue;
        line.remove_suffix(1);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimSpace(line.substr(colon + 1));
        if (sameLetters(name, kHostHeader)) {
            h.hosts.emplace_back(value);
        } else if (sameLetters(name, kKeyHeader)) {
            if (!h.hasKeyHeader) h.keyHeader = std::string(value);
            h.hasKeyHeader = true;
        } else if (sameLetters(name, kLengthHeader)) {
            h.contentLengths.emplace_back(value);
        } else if (sameLetters(name, kEncodingHeader)) {
            h.transferEncodings.emplace_back(value);
        } else if (sameLetters(name, kConnectionHeader)) {
            if (hasToken(value, kClose)) h.connectionClose = true;
        }
    }
    return h;
}

// ------------------------------------------------------------------ one connection

// The socket of one client, as the library's stream. The library reads the
// request line and headers through it byte by byte and writes the answer
// into it; we keep the head's bytes as they came, hold the head's deadline,
// and send each answer in one piece once it is complete.
class Connection final : public httplib::Stream {
public:
    Connection(std::shared_ptr<platform::TcpConnection> socket, Slots::Handle slot)
        : owned_(std::move(socket)), sock_(*owned_), slot_(slot), in_(kReadChunk, '\0') {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (!closed_) close(false);
    }

    bool is_readable() const override { return pos_ < end_ || sock_.readable(); }
    bool is_writable() const override { return !broken_; }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (pos_ == end_) {
            // An answer begun before a read (100 Continue) goes out first.
            if (!flush()) return -1;
            const ssize_t n = fill();
            if (n <= 0) return n;
        }
        const std::size_t take = std::min(size, end_ - pos_);
        if (inHead_) {
            if (head_.size() + take > kMaxHeadBytes) return -1;
            head_.append(in_.data() + pos_, take);
        }
        std::memcpy(ptr, in_.data() + pos_, take);
        pos_ += take;
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (broken_) return -1;
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = sock_.peerAddress();
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = sock_.localAddress();
    }
    socket_t socket() const override { return static_cast<socket_t>(sock_.handle()); }

    // A request begins: the head must be in by the deadline.
    void beginRequest(SteadyClock::time_point deadline) {
        deadline_ = deadline;
        inHead_ = true;
        head_.clear();
        parsed_ = Head{};
        keepAlive_ = false;
    }
    // The library has read the head: no deadline from here on.
    void headRead() {
        deadline_.reset();
        inHead_ = false;
        parsed_ = parseHead(head_);
    }
    const Head& head() const { return parsed_; }
    bool receivedAny() const { return !head_.empty(); }

    // Set by the router when the request was read whole, so the connection
    // can carry the next one.
    void setKeepAlive(bool on) { keepAlive_ = on; }
    bool keepAlive() const { return keepAlive_; }

    bool buffered() const { return pos_ < end_; }
    bool ended() const { return eof_; }
    bool broken() const { return broken_; }
    bool timedOut() const { return timedOut_; }

    bool flush() {
        if (out_.empty()) return true;
        const bool sent = !sock_.sendAll(out_);
        out_.clear();
        if (!sent) broken_ = true;
        return sent;
    }

    // Ends the connection; with `linger`, our side first, then the client's
    // bytes are read away for a moment so that the last answer arrives.
    void close(bool linger) {
        closed_ = true;
        if (linger && !broken_ && !eof_) {
            sock_.endSending();
            deadline_ = SteadyClock::now() + kLingerTime;
            for (std::size_t drained = 0; drained < kLingerBytes;) {
                pos_ = end_ = 0;
                const ssize_t n = fill();
                if (n <= 0) break;
                drained += static_cast<std::size_t>(n);
            }
        }
        slots().leave(slot_);
        sock_ = platform::TcpConnection();
    }

    // A request of it passed the guard: from now on it is the page's.
    void prove() { slots().prove(slot_); }
    bool proven() const { return slots().proven(slot_); }

private:
    // One read from the socket into the empty buffer, waiting no longer
    // than the deadline when one is set. 0 at the end of the stream, -1 on
    // an error or at the deadline.
    ssize_t fill() {
        std::optional<std::chrono::milliseconds> limit;
        if (deadline_) {
            limit = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
            if (limit->count() <= 0) {
                timedOut_ = true;
                return -1;
            }
        }
        const auto got = sock_.read(in_.data(), in_.size(), limit);
        using Status = platform::TcpConnection::ReadStatus;
        switch (got.status) {
            case Status::Data:
                pos_ = 0;
                end_ = got.bytes;
                return static_cast<ssize_t>(got.bytes);
            case Status::End:
                pos_ = end_ = 0;
                eof_ = true;
                return 0;
            case Status::TimedOut: timedOut_ = true; return -1;
            case Status::Failed: return -1;
        }
        return -1;
    }

    std::shared_ptr<platform::TcpConnection> owned_;  // shared with its slot, which may wake it
    platform::TcpConnection& sock_;
    Slots::Handle slot_;
    std::string in_;
    std::size_t pos_ = 0, end_ = 0;
    std::string out_;
    std::optional<SteadyClock::time_point> deadline_;
    bool inHead_ = false;
    std::string head_;
    Head parsed_;
    bool keepAlive_ = false;
    bool eof_ = false;
    bool broken_ = false;
    bool timedOut_ = false;
    bool closed_ = false;
};

// The connection whose request this task is handling: the library calls the
// router on the connection's own task, with no way to hand it the stream.
thread_local Connection* tConnection = nullptr;

// ------------------------------------------------------------------ request bodies

// The value at the start of the text; whatever follows it is not looked at,
// as a JSON stream decoder reads one value.
std::optional<json::Value> firstValue(std::string_view text) {
    try {
        std::istringstream in{std::string(text)};
        json::Value v;
        in >> v;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether waiting for more bytes could change what the text decodes to: not
// once it starts with something other than an object, nor once it holds a
// whole one.
bool decided(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    if (text[first] != '{') return true;
    return firstValue(text).has_value();
}

// The body of one request, framed by its Content-Length or as chunks. At
// most kMaxRequestBody bytes are read; reading also stops, rather than wait
// for more, once the bytes hold one whole JSON object.
class Body {
public:
    Body(Connection& conn, const Head& head) : conn_(conn) {
        if (!head.transferEncodings.empty()) {
            framing_ = (head.transferEncodings.size() == 1 && head.contentLengths.empty() &&
                        sameLetters(head.transferEncodings[0], kChunked))
                           ? Framing::Chunked
                           : Framing::Invalid;
            return;
        }
        if (head.contentLengths.empty()) return;
        for (const auto& v : head.contentLengths) {
            if (v != head.contentLengths[0] || !parseLength(v, remaining_)) {
                framing_ = Framing::Invalid;
                return;
            }
        }
        framing_ = remaining_ > 0 ? Framing::Length : Framing::None;
    }

    bool valid() const { return framing_ != Framing::Invalid; }

    // What was read of the body; reads it on the first call.
    const std::string& text() {
        if (!read_) {
            read_ = true;
            if (framing_ == Framing::Length) readLength();
            else if (framing_ == Framing::Chunked) readChunked();
        }
        return text_;
    }

    // Nothing of the body is left on the connection.
    bool complete() const {
        switch (framing_) {
            case Framing::None: return true;
            case Framing::Length: return read_ && !broken_ && remaining_ == 0;
            case Framing::Chunked: return read_ && !broken_ && chunksDone_;
            case Framing::Invalid: return false;
        }
        return false;
    }

private:
    enum class Framing { None, Length, Chunked, Invalid };

    static bool parseLength(std::string_view v, std::uint64_t& out) {
        if (v.empty()) return false;
        std::uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return false;
            if (n > (UINT64_MAX - 9) / 10) return false;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        out = n;
        return true;
    }

    bool room() const { return text_.size() < kMaxRequestBody; }
    // Reading on would wait for the client, and what we hold is decided.
    bool stopHere() const { return !conn_.buffered() && decided(text_); }

    void readLength() {
        char buf[kMaxRequestBody];
        while (remaining_ > 0 && room() && !stopHere()) {
            const std::size_t want = std::min<std::uint64_t>(remaining_, kMaxRequestBody - text_.size());
            const ssize_t n = conn_.read(buf, want);
            if (n <= 0) {
                broken_ = true;
                return;
            }
            text_.append(buf, static_cast<std::size_t>(n));
            remaining_ -= static_cast<std::uint64_t>(n);
        }
    }

    bool readLine(std::string& line) {
        line.clear();
        for (char c; line.size() <= kMaxChunkLine;) {
            if (conn_.read(&c, 1) != 1) return false;
            line += c;
            if (c == '\n') return line.size() >= 2 && line[line.size() - 2] == '\r';
        }
        return false;
    }

    static bool parseChunkSize(std::string_view line, std::uint64_t& out) {
        line.remove_suffix(2);  // CR LF
        const std::size_t ext = line.find(';');
        std::string_view digits = trimSpace(line.substr(0, ext));
        if (digits.empty() || digits.size() > 15) return false;
        std::uint64_t n = 0;
        for (char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return false;
            n = n * 16 + static_cast<std::uint64_t>(d);
        }
        out = n;
        return true;
    }

    void readChunked() {
        char buf[kMaxRequestBody];
        std::string line;
        while (!chunksDone_ && room() && !stopHere()) {
            if (chunkLeft_ == 0) {
                if (inChunk_ && (!readLine(line) || line != "\r\n")) {
                    broken_ = true;
                    return;
                }
                inChunk_ = false;
                if (!readLine(line) || !parseChunkSize(line, chunkLeft_)) {
                    broken_ = true;
                    return;
                }
                if (chunkLeft_ == 0) {
                    // The last chunk: trailer lines up to the blank one.
                    do {
                        if (!readLine(line)) {
                            broken_ = true;
                            return;
                        }
                    } while (line != "\r\n");
                    chunksDone_ = true;
                    return;
                }
                inChunk_ = true;
                continue;
            }
            const std::size_t want = std::min<std::uint64_t>(chunkLeft_, kMaxRequestBody - text_.size());
            const ssize_t n = conn_.read(buf, want);
            if (n <= 0) {
                broken_ = true;
                return;
            }
            text_.append(buf, static_cast<std::size_t>(n));
            chunkLeft_ -= static_cast<std::uint64_t>(n);
        }
    }

    Connection& conn_;
    Framing framing_ = Framing::None;
    std::uint64_t remaining_ = 0;  // Length: bytes not yet read
    std::uint64_t chunkLeft_ = 0;  // Chunked: bytes of the current chunk not yet read
    bool inChunk_ = false;         // Chunked: a chunk's data ends before the next size line
    bool chunksDone_ = false;
    bool read_ = false;
    bool broken_ = false;
    std::string text_;
};

// ------------------------------------------------------------------ routes

// What a route sees of one request.
struct Call {
    const httplib::Request& req;
    const Head& head;
    Body& body;
    bool passed = false;  // the guard let it through
};

using RouteHandler = std::function<void(Call&, httplib::Response&)>;

// The members of the body as the record T: none unless the first bytes hold
// one whole JSON object; a member of the wrong type stays empty.
template <class T>
T members(Call& call) {
    const std::optional<json::Value> v = firstValue(call.body.text());
    if (!v || !v->is_object()) return T{};
    T out{};
    if (json::fromValue(*v, out, true, "")) return T{};
    return out;
}

void textOut(httplib::Response& res, int status, const char* body) {
    res.status = status;
    res.set_content(body, kTextType);
}

template <class T>
void jsonOut(httplib::Response& res, const T& value) {
    res.status = 200;
    res.set_header(kCacheHeader, kNoStore);
    res.set_content(json::encode(value) + "\n", kJsonType);
}

bool allowed(const Call& call) {
    const ServerState& s = st();
    if (s.key.empty()) return false;
    if (call.head.hosts.size() != 1 || call.head.hosts[0] != s.hostValue) return false;
    // A key header that is not empty wins, even when it is wrong.
    const std::string candidate =
        !call.head.keyHeader.empty() ? call.head.keyHeader : call.req.get_param_value(kKeyQuery);
    return platform::constantTimeEquals(candidate, s.key);
}

RouteHandler guard(RouteHandler next) {
    return [next = std::move(next)](Call& call, httplib::Response& res) {
        if (!allowed(call)) {
            textOut(res, 403, kForbiddenBody);
            return;
        }
        call.passed = true;
        res.set_header(kNoSniffHeader, kNoSniff);
        res.set_header(kReferrerHeader, kNoReferrer);
        next(call, res);
    };
}

std::string normalizeCode(std::string_view raw) {
    std::string code;
    for (char c : raw) {
        if (c == '-' || c == ' ') continue;
        code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return code;
}

std::string planMode(const std::string& mode) {
    for (const char* m : kPlanModes)
        if (mode == m) return mode;
    return kDefaultPlanMode;
}

int planDays(int days) { return days >= kMinPlanDays && days <= kMaxPlanDays ? days : kDefaultPlanDays; }

void servePage(Call& call, httplib::Response& res) {
    if (call.req.path != "/") {
        textOut(res, 404, kNotFoundBody);
        return;
    }
    const std::string_view page = statusPage();
    res.status = 200;
    res.set_header(kCspHeader, kPageCsp);
    res.set_content(page.data(), page.size(), kHtmlType);
}

void servePing(Call&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(kPingBody), kTextType);
}

void servePoll(Call&, httplib::Response& res) {
    const auto now = clock().now();
    {
        std::lock_guard g(st().watchLock);
        st().watch.lastPoll = now;
        st().watch.byeAt.reset();
    }
    jsonOut(res, tracker().snap());
}

void serveBye(Call&, httplib::Response& res) {
    const auto now = clock().now();
    {
        std::lock_guard g(st().watchLock);
        st().watch.byeAt = now;
    }
    logLine(Level::Info, "%s", kWindowClosedText);
    res.status = 200;
}

void serveLog(Call&, httplib::Response& res) {
    std::string text;
    for (const std::string& line : logTail(kLogTailLines)) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    res.status = 200;
    res.set_content(text, kTextType);
}

void serveConnect(Call& call, httplib::Response& res) {
    const std::string code = normalizeCode(members<CodeBody>(call).code);
    if (!patterns::isConnectionCode(code)) {
        tracker().set([](Status& s) {
            s.phase = phase::kError;
            s.error = kBadCodeText;
        });
        jsonOut(res, OkAnswer{false});
        return;
    }
    jsonOut(res, OkAnswer{startWork(kConnectWork, [code] { connectFlow(code); })});
}

void serveScan(Call&, httplib::Response& res) { jsonOut(res, OkAnswer{startWork(kScanWork, scanFlow)}); }

// Saves the plans handed over until none is left; a plan chosen while one
// is on its way is sent after it, and only the latest of those.
void savePlans() {
    for (;;) {
        std::pair<std::string, int> plan;
        {
            std::lock_guard g(st().planLock);
            if (!st().planPending) {
                st().planSaving = false;
                return;
            }
            plan = std::move(*st().planPending);
            st().planPending.reset();
        }
        const MaybeError err = setPlan(plan.first, plan.second);
        const std::string notice = err ? formatf(kPlanNotSavedFormat, failureMessage(*err)) : std::string();
        std::string shown;
        {
            std::lock_guard g(st().planLock);
            shown = std::exchange(st().planNotice, notice);
        }
        // The outcome reaches the page with its next poll.
        tracker().set([&](Status& s) {
            if (err) s.notice = notice;
            else if (!shown.empty() && s.notice == shown) s.notice.clear();
        });
    }
}

// Answers at once: the server may take its retries' time, and the page
// learns the outcome from the status, as with the other actions.
void serveSchedule(Call& call, httplib::Response& res) {
    const PlanBody plan = members<PlanBody>(call);
    bool start = false;
    {
        std::lock_guard g(st().planLock);
        st().planPending = std::pair{planMode(plan.mode), planDays(plan.days)};
        start = !std::exchange(st().planSaving, true);
    }
    if (start) {
        try {
            std::thread(savePlans).detach();
        } catch (const std::system_error& e) {
            logLine(Level::Error, kNoPlanTaskFormat, e.what());
            std::lock_guard g(st().planLock);
            st().planSaving = false;
            st().planPending.reset();
            jsonOut(res, OkAnswer{false});
            return;
        }
    }
    jsonOut(res, OkAnswer{true});
}

void serveDisconnect(Call&, httplib::Response& res) {
    uninstall();
    const Status initial;
    tracker().set([&initial](Status& s) { s = initial; });
    logLine(Level::Info, "%s", kDisconnectedText);
    jsonOut(res, OkAnswer{true});
}

void serveReset(Call&, httplib::Response& res) {
    tracker().set([](Status& s) {
        s.phase = s.connected ? phase::kConnected : phase::kWelcome;
        s.error.clear();
        s.steps.clear();
        s.percent = 0;
    });
    jsonOut(res, OkAnswer{true});
}

void serveOpen(Call& call, httplib::Response& res) {
    const std::string what = members<OpenBody>(call).what;
    if (what == kOpenLogs) {
        openFolder(dataDir());
    } else if (what == kOpenSite) {
        const std::string site = serverURL() + "/";
        // The system opens whatever it is handed, programs included; the
        // saved server must be a web address before it goes there.
        if (MaybeError err = platform::checkHttpUrl(site)) logLine(Level::Warn, kNotHttpSiteFormat, *err);
        else openDefault(site);
    }
    jsonOut(res, OkAnswer{true});
}

void serveReport(Call&, httplib::Response& res) {
    // reportProblem is sendReport and, when it went through, "reported".
    jsonOut(res, OkAnswer{!reportProblem(kUserReportTrigger)});
}

void serveUpdate(Call&, httplib::Response& res) { jsonOut(res, OkAnswer{startWork(kUpdateWork, updateFlow)}); }

void serveUndo(Call&, httplib::Response& res) {
    const std::vector<UndoJob> jobs = undoableJobs();
    UndoAnswer answer;
    if (!jobs.empty()) {
        answer = {true, jobs.front().job, jobs.front().at, {}, bytesOf(jobs.front())};
        for (const auto& a : jobs.front().archives) answer.categories.push_back(a.name.empty() ? a.category : a.name);
    }
    jsonOut(res, answer);
}

// The clean-up the user confirmed, and only while "/undo" would still offer
// it: a check may have cleaned again since the window asked.
void serveRestore(Call& call, httplib::Response& res) {
    const std::string job = members<RestoreBody>(call).job;
    const std::vector<UndoJob> jobs = undoableJobs();
    const bool known = std::any_of(jobs.begin(), jobs.end(), [&](const UndoJob& j) { return j.job == job; });
    if (!known) return jsonOut(res, RestoreAnswer{false, kUndoGoneText});
    if (jobs.front().job != job) return jsonOut(res, RestoreAnswer{false, kUndoNewerText});
    jsonOut(res, RestoreAnswer{startWork(kRestoreWork, [job] { restoreFlow(job); }), ""});
}

void servePreview(Call&, httplib::Response& res) { jsonOut(res, OkAnswer{startWork(kPreviewWork, previewFlow)}); }

// The list stays between this PC and its own window.
void servePreviewed(Call&, httplib::Response& res) { jsonOut(res, lastPreview()); }

struct Route {
    const char* path;
    void (*handle)(Call&, httplib::Response&);
};

// The routes, in the order of the Part; "/" also takes every path that no
// other route has.
constexpr Route kRoutes[] = {
    {"/", servePage},
    {"/ping", servePing},
    {"/s", servePoll},
    {"/bye", serveBye},
    {"/log", serveLog},
    {"/connect", serveConnect},
    {"/scan", serveScan},
    {"/schedule", serveSchedule},
    {"/disconnect", serveDisconnect},
    {"/reset", serveReset},
    {"/open", serveOpen},
    {"/report", serveReport},
    {"/update", serveUpdate},
    {"/undo", serveUndo},
    {"/restore", serveRestore},
    {"/preview", servePreview},
    {"/previewed", servePreviewed},
};
constexpr const char* kCatchAllPath = "/";

// ------------------------------------------------------------------ the server

std::chrono::milliseconds headerTimeout() { return std::chrono::milliseconds(st().headerTimeoutMs.load()); }

// The library's request parser and answer writer, fed by connections of our
// own: its accept loop, keep-alive loop, time-outs and routing are not used.
class ControlServer final : public httplib::Server {
public:
    ControlServer() {
        for (const Route& r : kRoutes) routes_.emplace_back(r.path, guard(r.handle));
        for (std::size_t i = 0; i < routes_.size(); ++i)
            if (routes_[i].first == kCatchAllPath) catchAll_ = i;
        // Every method that the library parses reaches the one router.
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            dispatch(req, res);
            return HandlerResponse::Handled;
        });
        // Our connections have no limit on the requests they carry, and
        // their time-out is the head's: the library's note would mislead.
        // Whether the connection goes on is ours to say, once.
        set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            res.headers.erase(kKeepAliveHeader);
            res.headers.erase(kConnectionHeader);
            if (tConnection == nullptr || !tConnection->keepAlive()) res.set_header(kConnectionHeader, kClose);
        });
        set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
            logLine(Level::Error, kRequestFailedFormat, describe(failure));
            res.headers.clear();
            textOut(res, 500, kServerErrorBody);
            if (tConnection != nullptr) tConnection->setKeepAlive(false);
        });
    }

    // Accepts connections until the listener fails, each on a task of its own.
    void serve(platform::TcpListener& listener) {
        for (;;) {
            bool retry = false;
            auto conn = listener.accept(&retry);
            if (conn) {
                start(std::move(*conn));
                continue;
            }
            if (retry) continue;
            logLine(Level::Error, kListenerBrokeFormat, conn.error().text());
            return;
        }
    }

private:
    void start(platform::TcpConnection socket) {
        auto owned = std::make_shared<platform::TcpConnection>(std::move(socket));
        // Closed by the socket's end when it is not served.
        const std::optional<Slots::Handle> slot = slots().admit(owned);
        if (!slot) return;
        try {
            std::thread([this, owned, at = *slot] { serveConnection(owned, at); }).detach();
        } catch (const std::system_error&) {
            slots().leave(*slot);
        }
    }

    void serveConnection(std::shared_ptr<platform::TcpConnection> socket, Slots::Handle slot) {
        // Each answer leaves in one send, on a socket that never holds small
        // writes back: a kept-alive client never waits on a delayed
        // acknowledgement.
        Connection conn(std::move(socket), slot);
        tConnection = &conn;
        bool linger = true;
        try {
            for (;;) {
                const auto limit = conn.proven() ? headerTimeout() : std::min(headerTimeout(), kFirstHeadTimeout);
                conn.beginRequest(SteadyClock::now() + limit);
                bool closeAfter = false;
                const bool answered =
                    process_request(conn, false, closeAfter, [&conn](httplib::Request& req) { prepare(conn, req); });
                const bool sent = conn.flush();
                if (answered && sent && !closeAfter && conn.keepAlive()) continue;
                // A client that went away, or never began a request, has
                // nothing left to read away.
                linger = !(conn.timedOut() && !conn.receivedAny());
                break;
            }
        } catch (...) {
            // A failure outside a handler: the connection is in no known state.
        }
        tConnection = nullptr;
        conn.close(linger);
    }

    // Between the head and the router.
    static void prepare(Connection& conn, httplib::Request& req) {
        conn.headRead();
        // The answers are small and the client is on this machine: they go
        // as they are, whole, whatever Range or Accept-Encoding ask for.
        req.ranges.clear();
        req.headers.erase(kAcceptEncodingHeader);
    }

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        Connection* conn = tConnection;
        if (conn == nullptr) {  // not one of our connections: never happens
            textOut(res, 500, kServerErrorBody);
            return;
        }
        const Head& head = conn->head();
        Body body(*conn, head);
        if (!body.valid()) {
            textOut(res, 400, kBadRequestBody);
            return;
        }
        Call call{req, head, body};
        route(req.path)(call, res);
        if (call.passed) conn->prove();
        // A body that the route did not need is still read, within the cap,
        // so that the connection can carry the next request; a refused
        // request's body is not waited for.
        if (call.passed) (void)body.text();
        conn->setKeepAlive(body.complete() && !head.connectionClose);
    }

    const RouteHandler& route(const std::string& path) const {
        for (const auto& [p, h] : routes_)
            if (p == path) return h;
        return routes_[catchAll_].second;
    }

    std::vector<std::pair<std::string, RouteHandler>> routes_;
    std::size_t catchAll_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ interface

std::string pageAddress(int port, const std::string& key) { return formatf(kPageAddressFormat, port, key); }

bool isKeyForm(std::string_view key) {
    if (key.size() != 2 * kKeyBytes) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string newKey() {
    Result<std::string> bytes = platform::randomBytes(kKeyBytes);
    if (!bytes || bytes->size() != kKeyBytes) return {};
    return hexOf(*bytes);
}

bool isBusy() {
    std::lock_guard g(st().busyLock);
    return st().busy;
}

void setBusy(bool busy) {
    const std::uint64_t write = writeBusy(busy);
    mirrorBusy(busy, write);
}

bool startWork(const std::string& name, std::function<void()> workflow) {
    std::uint64_t write = 0;
    {
        std::lock_guard g(st().busyLock);
        if (st().busy) return false;
        st().busy = true;
        write = ++st().busyWrites;
    }
    mirrorBusy(true, write);
    try {
        std::thread(runWorkflow, name, std::move(workflow)).detach();
    } catch (const std::system_error& e) {
        // No task to be had: a workflow never runs on the caller's task.
        logLine(Level::Error, kNoWorkTaskFormat, name, e.what());
        setBusy(false);
        return false;
    }
    return true;
}

WindowWatch windowWatch() {
    std::lock_guard g(st().watchLock);
    return st().watch;
}

void setHeaderReadTimeout(std::chrono::milliseconds timeout) { st().headerTimeoutMs.store(timeout.count()); }

Result<std::string> serveUI() {
    ServerState& s = st();
    std::lock_guard g(s.serveLock);
    if (s.serving) return Error::plain(kAlreadyServingText);

    Result<platform::TcpListener> listener = platform::TcpListener::onLoopback();
    if (!listener) return Error::plain(formatf(kListenFailedFormat, listener.error().text()));
    std::string key = newKey();
    if (key.empty()) return Error::plain(kNoKeyText);
    // Written before the serving task exists, read-only from then on.
    s.port = listener->port();
    s.key = std::move(key);
    s.hostValue = formatf(kHostFormat, s.port);

    auto* server = new ControlServer;  // lives as long as the process
    auto* serving = new platform::TcpListener(std::move(*listener));
    try {
        std::thread([server, serving] { server->serve(*serving); }).detach();
    } catch (const std::system_error& e) {
        delete serving;
        delete server;
        return Error::plain(formatf(kNoServingTaskFormat, e.what()));
    }
    s.serving = true;

    // After serving began, so that whoever finds the file can reach us.
    const UiInfo info{s.port, s.key, platform::processId()};
    (void)platform::writeFile(dataFile(kUiFile), json::encode(info), kFileMode);
    logLine(Level::Info, kReadyFormat, s.port);
    return pageAddress(s.port, s.key);
}

}  // namespace sorvel
