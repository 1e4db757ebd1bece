#include "site/http/server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

// std::string_view in Beast's interfaces, and none of Asio's deprecated names
// (set here rather than by the build, so every build's precompiled headers fit).
#define BOOST_ASIO_NO_DEPRECATED
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "platform/platform.h"

namespace sorvel::site::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 8 * 1024;
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{1};
// At the cap, one in this many of the open connections goes at once, the
// longest without progress first.
constexpr std::size_t kEvictShareOfCap = 16;

// What a connection is doing; the cap never closes one that is Handling.
enum class Phase : int { Waiting, Head, Body, Writing, Handling };

class Connection;

// The open connections, for the cap.
class Registry {
public:
    explicit Registry(std::size_t cap) : cap_(cap) {}

    void add(Connection* c, std::weak_ptr<Connection> w) {
        std::lock_guard lock(mutex_);
        open_.emplace(c, std::move(w));
    }
    void remove(Connection* c) {
        std::lock_guard lock(mutex_);
        open_.erase(c);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return open_.size();
    }
    // Room for one more: false when every open connection is running a
    // handler, so none can be closed without losing its answer.
    bool makeRoom();

private:
    std::size_t cap_;
    mutable std::mutex mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open_;
};

// How one head fails its checks, as the status to answer (0: it passes).
int checkHead(std::string_view head, const Limits& limits) {
    std::size_t lines = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        // A CR that ends no line, or a line ended by a bare LF, is read
        // differently by different parsers: a smuggling tool's way in.
        if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return 400;
        if (c == '\n') {
            if (i == 0 || head[i - 1] != '\r') return 400;
            if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return 400;  // a folded line
            ++lines;
        }
    }
    // The request line and the empty line that ends the head are not header lines.
    if (lines > limits.maxHeaderLines + 2) return 431;
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    if (sp1 != std::string_view::npos && sp2 > sp1 && sp2 - sp1 - 1 > limits.maxTargetBytes) return 414;
    return 0;
}

std::string targetOf(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {};
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    return std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
}

// The path of a request target as the routes match it: percent-decoded,
// without the query.
std::string pathOf(std::string_view target) { return percentDecode(target.substr(0, target.find('?')), false); }

std::string addressText(const tcp::endpoint& peer) {
    net::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

struct Shared {
    const Routes& routes;
    Finish finish;
    Limits limits;
    net::thread_pool& quick;
    net::thread_pool& writes;
    net::thread_pool& hashing;
    Registry& registry;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Shared& shared, std::string peer) : s_(shared), peer_(std::move(peer)), started_(Clock::now()) {
        touch(Phase::Waiting);
    }
    virtual ~Connection() { s_.registry.remove(this); }

    Phase phase() const { return static_cast<Phase>(phase_.load()); }
    Clock::rep lastActive() const { return lastActive_.load(); }
    // Closes the connection from any thread; its pending reads end.
    virtual void evict() = 0;

protected:
    void touch(Phase p) {
        phase_.store(static_cast<int>(p));
        lastActive_.store(Clock::now().time_since_epoch().count());
    }

    Shared& s_;
    std::string peer_;
    Clock::time_point started_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bool firstRequest_ = true;
    bool keepAlive_ = false;
    bool headOnly_ = false;
    std::string target_;  // as the request line has it, for the answers to a refused head

private:
    std::atomic<int> phase_{0};
    std::atomic<Clock::rep> lastActive_{0};
};

bool Registry::makeRoom() {
    std::vector<std::shared_ptr<Connection>> victims;
    // Every connection looked at lives until the lock is let go: the last
    // reference to one that is closing would otherwise end it inside the
    // lock, and its remove() would wait for the lock forever.
    std::vector<std::shared_ptr<Connection>> seen;
    {
        std::lock_guard lock(mutex_);
        if (open_.size() < cap_) return true;
        seen.reserve(open_.size());
        for (auto& [raw, weak] : open_) {
            // The longest without progress: idle, silent, or with a head or a
            // body trickling in (a byte does not count as progress). An
            // agent between two of its requests made progress a moment ago.
            if (auto c = weak.lock()) seen.push_back(std::move(c));
        }
        victims.reserve(seen.size());
        for (const auto& c : seen)
            if (c->phase() != Phase::Handling) victims.push_back(c);
        if (victims.empty()) return false;
        // A flood at the cap would otherwise pay this look at every open
        // connection, under the lock that each one's end takes, per accept.
        const std::size_t n = std::min(victims.size(), std::max<std::size_t>(1, cap_ / kEvictShareOfCap));
        std::nth_element(victims.begin(), victims.begin() + static_cast<std::ptrdiff_t>(n - 1), victims.end(),
                         [](const auto& a, const auto& b) { return a->lastActive() < b->lastActive(); });
        victims.resize(n);
        for (const auto& v : victims) open_.erase(v.get());
    }
    // Outside the lock: a victim's last reference may go with it.
    for (const auto& v : victims) v->evict();
    return true;
}

template <class Stream>
class Session final : public Connection {
public:
    template <class... Args>
    Session(Shared& shared, std::string peer, Args&&... args)
        : Connection(shared, std::move(peer)), stream_(std::forward<Args>(args)...) {}

    void start() {
        lowest().expires_at(started_ + s_.limits.headTime);
        if constexpr (kTls) {
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = self()](error_code ec) {
                                        if (!ec) self->nextRequest();
                                    });
        } else {
            nextRequest();
        }
    }

    void evict() override {
        net::post(stream_.get_executor(), [self = self()] { self->lowest().close(); });
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void nextRequest() {
        parser_.reset();
        touch(Phase::Waiting);
        if (!firstRequest_) {
            // Bytes of a pipelined request may be here already.
            if (buffer_.size() > 0) {
                headBegun();
            } else {
                lowest().expires_after(s_.limits.idleTime);
            }
        }
        readHead();
    }

    void headBegun() {
        touch(Phase::Head);
        if (!firstRequest_) lowest().expires_after(s_.limits.headTime);
    }

    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    void readHead() {
        const std::string_view have = buffered();
        if (const std::size_t end = have.find(kHeadEnd); end != std::string_view::npos)
            return onHead(end + kHeadEnd.size());
        if (have.size() >= s_.limits.maxHeadBytes) return refuse(431);
        const std::size_t room = std::min(kReadChunk, s_.limits.maxHeadBytes - have.size() + kHeadEnd.size());
        stream_.async_read_some(buffer_.prepare(room), [self = self()](error_code ec, std::size_t n) {
            if (ec) return;  // closed, timed out or evicted: nothing to answer
            self->buffer_.commit(n);
            if (self->phase() == Phase::Waiting) self->headBegun();
            self->readHead();
        });
    }

    void onHead(std::size_t length) {
        // Blank lines before a request are allowed, and skipped.
        std::string_view head = buffered().substr(0, length);
        std::size_t skip = 0;
        while (head.substr(skip, 2) == "\r\n") skip += 2;
        if (skip == length - 2) {
            buffer_.consume(length - 2);
            return readHead();
        }
        if (length > s_.limits.maxHeadBytes) return refuse(431);
        target_ = targetOf(head.substr(skip));
        if (int status = checkHead(head.substr(skip), s_.limits)) return refuse(status);

        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(s_.limits.maxHeadBytes));
        parser_->body_limit(std::max(s_.limits.maxBodyBytes, s_.routes.largestBodyLimit()));
        error_code ec;
        parser_->put(net::buffer(head.data() + skip, length - skip), ec);
        buffer_.consume(length);
        if (ec == bhttp::error::body_limit) return refuse(413);
        if (ec || !parser_->is_header_done()) return refuse(400);
        firstRequest_ = false;
        keepAlive_ = parser_->keep_alive();
        const auto& msg = parser_->get();
        const std::size_t bodyLimit = bodyLimitOf(msg);
        if (auto size = parser_->content_length(); size && *size > bodyLimit) return refuse(413);
        parser_->body_limit(bodyLimit);

        touch(Phase::Body);
        lowest().expires_after(s_.limits.bodyTime);
        if (parser_->is_done()) return handle();
        if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
            auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            return net::async_write(stream_, net::buffer(*cont), [self = self(), cont](error_code e, std::size_t) {
                if (!e) self->readBody();
            });
        }
        readBody();
    }

    // The server's limit, or the route's own when the body is larger: the
    // table is only looked at for such a body, which is seldom. A chunked
    // body, whose size is not told, gets the server's.
    std::size_t bodyLimitOf(const bhttp::request<bhttp::string_body>& msg) const {
        const auto size = parser_->content_length();
        if (!size || *size <= s_.limits.maxBodyBytes) return s_.limits.maxBodyBytes;
        const std::string path = pathOf(std::string_view(msg.target().data(), msg.target().size()));
        return std::max(s_.limits.maxBodyBytes, s_.routes.bodyLimit(std::string(msg.method_string()), path));
    }

    void readBody() {
        bhttp::async_read(stream_, buffer_, *parser_, [self = self()](error_code ec, std::size_t) {
            if (ec == bhttp::error::body_limit) return self->refuse(413);
            if (ec) return;
            self->handle();
        });
    }

    // The request as the handlers know it.
    std::shared_ptr<Request> request() {
        auto req = std::make_shared<Request>();
        auto& msg = parser_->get();
        req->method = std::string(msg.method_string());
        headOnly_ = req->method == "HEAD";
        if (headOnly_) req->method = "GET";
        const std::string_view target(msg.target().data(), msg.target().size());
        const std::size_t q = target.find('?');
        req->path = pathOf(target);
        if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req->params);
        for (const auto& f : msg) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
        req->body = std::move(msg.body());
        req->remote_addr = peer_;
        const std::string type = req->get_header_value("Content-Type");
        if (type.rfind("application/x-www-form-urlencoded", 0) == 0) parseQuery(req->body, req->params);
        else if (type.rfind("multipart/form-data", 0) == 0) parseMultipart(type, req->body, req->params);
        return req;
    }

    void handle() {
        touch(Phase::Handling);
        auto req = request();
        parser_.reset();
        Routes::Found found = s_.routes.find(*req);
        net::thread_pool& pool = found.lane == Lane::Hashing  ? s_.hashing
                                 : found.lane == Lane::Writes ? s_.writes
                                                              : s_.quick;
        net::post(pool, [self = self(), req, found] {
            auto res = std::make_shared<Response>();
            if (found.handler) {
                (*found.handler)(*req, *res);
            } else {
                res->status = found.status;
            }
            self->s_.finish(*req, *res);
            net::post(self->stream_.get_executor(), [self, res] { self->write(res); });
        });
    }

    // An answer of the layer's own, after which the connection closes: what
    // follows a refused head cannot be trusted to start a request.
    void refuse(int status) {
        touch(Phase::Handling);
        keepAlive_ = false;
        headOnly_ = false;
        Request req;
        req.path = pathOf(target_);
        req.remote_addr = peer_;
        parser_.reset();
        buffer_.consume(buffer_.size());
        Response res;
        res.status = status;
        s_.finish(req, res);
        write(std::make_shared<Response>(std::move(res)));
    }

    template <class Body>
    void send(std::shared_ptr<bhttp::response<Body>> out, std::shared_ptr<Response> res) {
        bhttp::async_write(stream_, *out, [self = self(), out, res](error_code ec, std::size_t) {
            if (ec || !self->keepAlive_) return self->finishWith(ec);
            self->nextRequest();
        });
    }

    void finishWith(error_code ec) {
        if (ec) return;
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Reads and drops what the peer still sends until it closes, for a
        // moment at most, so that our answer is not lost to a reset.
        lowest().expires_after(kDrainTime);
        drain();
    }

    void drain() {
        lowest().async_read_some(buffer_.prepare(kReadChunk), [self = self()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec) return;
            if (self->drained_ < kDrainBytes) return self->drain();
            // Enough: the rest waits unread until the moment is over.
            auto wait = std::make_shared<net::steady_timer>(self->stream_.get_executor(), kDrainTime);
            wait->async_wait([self, wait](error_code) { self->lowest().close(); });
        });
    }

    std::size_t drained_ = 0;

    template <class Body>
    void fill(bhttp::response<Body>& out, const Response& res) {
        out.version(11);
        out.result(static_cast<unsigned>(res.status));
        for (const auto& [name, value] : res.headers) out.insert(name, value);
        out.set(bhttp::field::content_length, std::to_string(res.bodySize()));
        out.keep_alive(keepAlive_);
    }

    void write(std::shared_ptr<Response> res) {
        touch(Phase::Writing);
        lowest().expires_after(s_.limits.bodyTime);
        if (res->shared && !headOnly_) {
            auto out = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
            fill(*out, *res);
            out->body() = {res->shared->data(), res->shared->size()};
            return send(out, res);
        }
        auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
        fill(*out, *res);
        if (!headOnly_) out->body() = std::move(res->body);
        send(out, res);
    }

    Stream stream_;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct Server::Impl {
    explicit Impl(const ServerConfig& c, const Routes& routes, Finish finish)
        : config(c),
          quickPool(std::make_unique<net::thread_pool>(static_cast<std::size_t>(std::max(1, c.workers)))),
          writesPool(std::make_unique<net::thread_pool>(static_cast<std::size_t>(std::max(1, c.workers)))),
          hashingPool(std::make_unique<net::thread_pool>(static_cast<std::size_t>(std::max(1, c.hashWorkers)))),
          quick(*quickPool),
          writes(*writesPool),
          hashing(*hashingPool),
          registry(std::max<std::size_t>(1, c.limits.maxConnections)),
          shared{routes, std::move(finish), c.limits, quick, writes, hashing, registry},
          tls(net::ssl::context::tls_server),
          acceptor(net::make_strand(ioc)) {}

    void accept() {
        acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) {
                admit(std::move(socket));
                return accept();
            }
            // Out of descriptors or memory: accepting again at once would
            // spin; the connections waiting stay queued meanwhile.
            acceptPause.expires_after(std::chrono::milliseconds(50));
            acceptPause.async_wait([this](error_code e) {
                if (!e) accept();
            });
        });
    }

    void admit(tcp::socket socket) {
        if (!registry.makeRoom()) return;  // every slot is answering: shed this one
        error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;
        socket.set_option(tcp::no_delay(true), ec);
        if (https) {
            start(std::make_shared<TlsSession>(shared, addressText(peer), std::move(socket), tls));
        } else {
            start(std::make_shared<PlainSession>(shared, addressText(peer), std::move(socket)));
        }
    }

    template <class S>
    void start(std::shared_ptr<S> session) {
        registry.add(session.get(), session);
        session->start();
    }

    // The pools' queued work, which holds connections, goes before the loop
    // that those connections' sockets belong to.
    ~Impl() {
        quickPool.reset();
        writesPool.reset();
        hashingPool.reset();
    }

    ServerConfig config;
    std::unique_ptr<net::thread_pool> quickPool, writesPool, hashingPool;
    net::thread_pool& quick;
    net::thread_pool& writes;
    net::thread_pool& hashing;
    Registry registry;
    Shared shared;
    net::ssl::context tls;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer acceptPause{acceptor.get_executor()};
    bool https = false;
    int port = 0;
    std::atomic<bool> serving{false}, stopped{false};
    std::mutex runMutex;  // held by run() while it serves
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
    // A run() on another thread still stops its pools: it ends first.
    std::lock_guard running(impl_->runMutex);
    for (net::thread_pool* pool : {&impl_->quick, &impl_->writes, &impl_->hashing}) pool->join();
}

Result<std::unique_ptr<Server>> Server::bind(const ServerConfig& config, const Routes& routes, Finish finish) {
    auto impl = std::make_unique<Impl>(config, routes, std::move(finish));
    if (!config.tlsCert.empty() || !config.tlsKey.empty()) {
        if (config.tlsCert.empty() || config.tlsKey.empty())
            return Error::plain("HTTPS needs both -tls-cert and -tls-key");
        error_code ec;
        impl->tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                                  net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                                  net::ssl::context::no_tlsv1_1,
                              ec);
        if (!ec) impl->tls.use_certificate_chain_file(config.tlsCert, ec);
        if (!ec) impl->tls.use_private_key_file(config.tlsKey, net::ssl::context::pem, ec);
        if (ec)
            return Error::plain(fmt::format("the certificate {} or its key {} cannot be used ({})", config.tlsCert,
                                            config.tlsKey, ec.message()));
        impl->https = true;
    }

    const auto cannot = [&](const std::string& why) {
        return Error::plain(fmt::format("cannot listen on {}:{} ({})", config.host, config.port, why));
    };
    error_code ec;
    tcp::resolver resolver(impl->ioc);
    auto found = resolver.resolve(config.host, std::to_string(config.port),
                                  tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || found.empty()) return cannot("not an address of this machine");
    const tcp::endpoint endpoint = found.begin()->endpoint();
    auto& a = impl->acceptor;
    a.open(endpoint.protocol(), ec);
    // Taken again right after a restart; a second listener on it still fails.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && config.sharePort) {
        if (auto e = platform::sharePort(static_cast<std::intptr_t>(a.native_handle())))
            return cannot("the port cannot be shared: " + e->text());
    }
    if (!ec) a.bind(endpoint, ec);
    if (ec) return cannot(ec == net::error::address_in_use ? "in use" : ec.message());
    // The system's whole queue, so that a burst of agents waits its turn.
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return cannot(ec.message());
    impl->port = a.local_endpoint().port();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }
bool Server::https() const { return impl_->https; }
std::size_t Server::openConnections() const { return impl_->registry.size(); }
bool Server::running() const { return impl_->serving.load(); }

void Server::run() {
    Impl& i = *impl_;
    std::lock_guard running(i.runMutex);
    if (i.stopped.load()) return;
    auto work = net::make_work_guard(i.ioc);
    net::post(i.acceptor.get_executor(), [&i] { i.accept(); });
    std::vector<std::thread> more;
    for (int n = 1; n < std::max(1, i.config.ioThreads); ++n) more.emplace_back([&i] { i.ioc.run(); });
    i.serving.store(true);
    i.ioc.run();
    for (auto& t : more) t.join();
    // The handlers still running finish; those not begun are dropped.
    for (net::thread_pool* pool : {&i.quick, &i.writes, &i.hashing}) pool->stop();
    for (net::thread_pool* pool : {&i.quick, &i.writes, &i.hashing}) pool->join();
}

void Server::stop() {
    Impl& i = *impl_;
    if (i.stopped.exchange(true)) return;
    i.ioc.stop();
}

}  // namespace sorvel::site::http
