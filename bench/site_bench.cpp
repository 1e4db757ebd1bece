// A fleet against the real sorvel-site program, measured open loop: checks
// are planned evenly at a fixed rate whatever the site's answers do, each
// check one connection with the agent's requests (rules, plan, the totals of
// 20 categories, job, and for one PC in ten a result and the totals again),
// and a check's latency counts from its planned start, so that queueing
// shows. The database is seeded first with N linked PCs and their latest
// totals. The site runs on its own cores (taskset), the load on the others;
// optionally K slow clients keep connections open, trickling a head in and
// coming back whenever the site closes one.
//
//   site_bench [--pcs N] [--rate R] [--seconds S] [--slow K] [--site-cores LIST] [--nice N] [--data DIR]
//              [--db URI] [--sites P] [--reuse 1]
//   defaults:   1000000   560        300          0          0,1                0
//
// --data keeps the seeded database in DIR for the next run (made when missing).
// --db runs the site on that PostgreSQL database, as --sites P processes
// sharing one port, each on as many cores as --site-cores lists, the next
// process on the next ones. It is seeded anew unless it holds the fleet as
// seeded, with no check since, so that every run finds the same jobs
// waiting; --reuse 1 takes one of N PCs as it is (short runs that search
// for a rate, where two minutes of seeding each would dominate).
// --nice runs the site at that niceness (below 0 needs root): on a machine
// that others load, so that the site's cores are its own as on a server.
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_record.h"
#include "server/endpoints.h"
#include "site/secrets.h"
#include "site/store/db.h"
#include "site/store/store.h"

#include <pqxx/pqxx>

using namespace sorvel;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCategories = 20;
constexpr int kJobEvery = 10;  // one PC in ten has a clean-up waiting
constexpr int kWorkers = 256;  // load threads: enough that none waits for another at the planned rate
constexpr double kStallMs = 200;

struct Options {
    long pcs = 1'000'000;
    double rate = 560;
    double seconds = 300;
    int slow = 0;
    std::string siteCores = "0,1";
    int nice = 0;
    std::string data;
    std::string db;
    int sites = 1;
    bool reuse = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], v = argv[i + 1];
        if (flag == "--pcs") o.pcs = std::atol(v.c_str());
        else if (flag == "--rate") o.rate = std::atof(v.c_str());
        else if (flag == "--seconds") o.seconds = std::atof(v.c_str());
        else if (flag == "--slow") o.slow = std::atoi(v.c_str());
        else if (flag == "--site-cores") o.siteCores = v;
        else if (flag == "--data") o.data = v;
        else if (flag == "--nice") o.nice = std::atoi(v.c_str());
        else if (flag == "--db") o.db = v;
        else if (flag == "--sites") o.sites = std::max(1, std::atoi(v.c_str()));
        else if (flag == "--reuse") o.reuse = v == "1";
    }
    return o;
}

std::string token(long pc) { return "svl_bench_" + std::to_string(pc); }

std::string itemsJson(long pc, int check) {
    json::Value items = json::Value::array();
    for (int c = 0; c < kCategories; ++c) {
        items.push_back(json::Value{{"id", "category-" + std::to_string(c)},
                                    {"name", "Category number " + std::to_string(c)},
                                    {"tier", c % 3 == 0 ? "safe" : "backup"},
                                    {"bytes", (pc + 1) * 1'000'003LL * (c + 1) + check},
                                    {"count", 10 * c + check % 7},
                                    {"why", "Files that programs leave behind and never read again."},
                                    {"admin", c % 5 == 0}});
    }
    return json::dump(items);
}

std::string totalsBody(long pc, int check) {
    return "{\"items\":" + itemsJson(pc, check) + ",\"label\":\"PC-" + std::to_string(pc) + "\"}";
}

bool fail(const std::string& why) {
    std::fprintf(stderr, "site_bench: %s\n", why.c_str());
    return false;
}

// N linked PCs, each with its latest totals, one in ten with a job waiting,
// written straight into the database in large transactions.
bool seed(const std::string& dataDir, long pcs) {
    {
        auto store = site::openStore(dataDir);  // the schema
        if (!store) return fail(store.error().text());
    }
    auto db = site::sql::Db::open(site::databasePath(dataDir));
    if (!db) return fail(db.error().text());
    auto& d = **db;
    auto check = [&](const MaybeError& e) { return e ? fail(e->text()) : true; };
    if (!check(d.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = WAL;"))) return false;
    const std::int64_t now = std::time(nullptr);
    constexpr long kBatch = 50'000;
    for (long from = 0; from < pcs; from += kBatch) {
        if (!check(d.exec("BEGIN"))) return false;
        for (long i = from; i < std::min(pcs, from + kBatch); ++i) {
            const std::int64_t id = i + 1;
            if (!check(d.run("INSERT INTO pcs (id, token_digest, name, linked_at, last_check, client_version) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, '1.3.0')",
                             id, site::digestOf(token(i)), "PC-" + std::to_string(i), now - 86400,
                             now - 3600 - i % 3600)))
                return false;
            if (!check(d.run("INSERT INTO totals (pc_id, at, label, items) VALUES (?1, ?2, ?3, ?4)", id,
                             now - 3600 - i % 3600, "PC-" + std::to_string(i), itemsJson(i, 0))))
                return false;
            if (i % kJobEvery == 0 &&
                !check(d.run("INSERT INTO jobs (id, pc_id, item_ids, created_at) VALUES (?1, ?2, ?3, ?4)",
                             "job" + std::to_string(i), id, R"(["category-0","category-3"])", now)))
                return false;
        }
        if (!check(d.exec("COMMIT"))) return false;
    }
    return check(d.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The PCs of a database kept from an earlier run, its log folded into the
// file so that every run starts alike.
long linkedPcs(const std::string& dataDir) {
    if (!fs::exists(site::databasePath(dataDir))) return 0;
    auto db = site::sql::Db::open(site::databasePath(dataDir));
    if (!db) return 0;
    (void)(*db)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    auto st = (*db)->query("SELECT count(*) FROM pcs");
    if (!st || !*st->step()) return 0;
    return static_cast<long>(st->int64(0));
}

// The same fleet in a PostgreSQL database, made by the server itself in a
// few statements (the tokens' digests too), which is how a million rows go
// in within minutes.
bool seedPostgres(const std::string& uri, long pcs) {
    {
        auto store = site::openStoreFor("", uri);  // the schema
        if (!store) return fail(store.error().text());
    }
    try {
        pqxx::connection c(uri);
        pqxx::work tx(c);
        tx.exec("TRUNCATE pcs, codes, totals, jobs, reports, sessions, devices, history, fleet_months, tries");
        const std::string now = std::to_string(std::time(nullptr)), n = std::to_string(pcs);
        tx.exec("INSERT INTO pcs (id, token_digest, name, linked_at, last_check, client_version) "
                "SELECT i + 1, convert_to(encode(sha256(convert_to('svl_bench_' || i, 'UTF8')), 'hex'), 'UTF8'), "
                "convert_to('PC-' || i, 'UTF8'), " + now + " - 86400, " + now + " - 3600 - i % 3600, '1.3.0' "
                "FROM generate_series(0, " + n + " - 1) i");
        tx.exec("INSERT INTO totals (pc_id, at, label, items) "
                "SELECT i + 1, " + now + " - 3600 - i % 3600, convert_to('PC-' || i, 'UTF8'), convert_to((SELECT "
                "json_agg(json_build_object('id', 'category-' || c, 'name', 'Category number ' || c, 'tier', "
                "CASE WHEN c % 3 = 0 THEN 'safe' ELSE 'backup' END, 'bytes', (i + 1) * 1000003::bigint * (c + 1), "
                "'count', 10 * c, 'why', 'Files that programs leave behind and never read again.', 'admin', "
                "c % 5 = 0))::text FROM generate_series(0, 19) c), 'UTF8') FROM generate_series(0, " + n + " - 1) i");
        tx.exec("INSERT INTO jobs (id, pc_id, item_ids, created_at) SELECT convert_to('job' || i, 'UTF8'), i + 1, "
                "'[\"category-0\",\"category-3\"]', " + now + " FROM generate_series(0, " + n + " - 1, " +
                std::to_string(kJobEvery) + ") i");
        tx.exec("SELECT setval(pg_get_serial_sequence('pcs', 'id'), " + n + ")");
        tx.commit();
        pqxx::nontransaction(c).exec("VACUUM ANALYZE");
        // The seeding's log written out now rather than by a checkpoint in
        // the middle of the run that follows.
        pqxx::nontransaction(c).exec("CHECKPOINT");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return true;
}

// The PCs of a database kept from an earlier run, and whether any of them
// has checked since the seeding (only checks and results write a history).
struct Seeded {
    long pcs = 0;
    bool checked = false;
};
Seeded seededIn(const std::string& uri) {
    try {
        pqxx::connection c(uri);
        pqxx::nontransaction tx(c);
        auto r = tx.exec("SELECT (SELECT count(*) FROM pcs), EXISTS (SELECT 1 FROM history)");
        return {r[0][0].as<long>(), r[0][1].as<bool>()};
    } catch (const std::exception&) {
        return {};
    }
}

std::int64_t databaseBytes(const std::string& uri) {
    try {
        pqxx::connection c(uri);
        pqxx::nontransaction tx(c);
        return tx.exec("SELECT pg_database_size(current_database())")[0][0].as<std::int64_t>();
    } catch (const std::exception&) {
        return 0;
    }
}

// The site as a process of its own on the given cores; its address read
// from its first line.
struct SiteProcess {
    pid_t pid = -1;
    int port = 0;
};

SiteProcess startSite(const std::vector<std::string>& store, const std::string& listen, const std::string& cores,
                      int niceness, const std::string& logFile) {
    int out[2];
    if (pipe(out) != 0) return {};
    SiteProcess site;
    site.pid = fork();
    if (site.pid == 0) {
        dup2(out[1], 1);
        const int err = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        close(out[0]);
        std::vector<std::string> args = {"nice", "-n", std::to_string(niceness), "taskset", "-c", cores,
                                         SORVEL_SITE_BINARY, "-listen", listen};
        args.insert(args.end(), store.begin(), store.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("nice", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // The rest of its output is not read: keep the pipe open and drained.
    std::thread([fd = out[0]] {
        char buf[256];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }).detach();
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) return site;
    site.port = std::atoi(line.c_str() + colon + 1);
    return site;
}

// User and system seconds the process has used.
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// K connections that send part of a head and a byte now and then; each one
// the site closes comes back a second later, as a patient attacker would.
class SlowClients {
public:
    SlowClients(int port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1) {
        if (count > 0) thread_ = std::thread([this] { loop(); });
    }
    ~SlowClients() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    long reconnects() const { return reconnects_; }
    std::size_t open() const { return open_; }

private:
    int connectOne() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        const char head[] = "GET /api/client-info HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        (void)!send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
        return fd;
    }

    void loop() {
        int round = 0;
        while (!done_) {
            std::size_t open = 0;
            for (int& fd : fds_) {
                if (fd >= 0) {
                    char buf[512];
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(fd);
                        fd = -1;
                    } else if (round % 20 == 0) {
                        (void)!send(fd, "x", 1, MSG_NOSIGNAL);
                    }
                }
                if (fd < 0 && round % 10 == 0) {
                    fd = connectOne();
                    ++reconnects_;
                }
                if (fd >= 0) ++open;
            }
            open_ = open;
            ++round;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int port_;
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::atomic<long> reconnects_{0};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

struct Latencies {
    std::map<std::string, std::vector<double>> byKind;  // ms
    std::vector<double> checks;                         // ms from the planned start
    long failures = 0;
    void merge(const Latencies& o) {
        for (const auto& [k, v] : o.byKind) byKind[k].insert(byKind[k].end(), v.begin(), v.end());
        checks.insert(checks.end(), o.checks.begin(), o.checks.end());
        failures += o.failures;
    }
};

double quantile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The cores of site process i: as many as `cores` lists, after those of the
// processes before it.
std::string coresOf(const std::string& cores, int i) {
    std::vector<int> list;
    std::stringstream in(cores);
    for (std::string c; std::getline(in, c, ',');) list.push_back(std::atoi(c.c_str()));
    std::string out;
    const int shift = i * static_cast<int>(list.size());
    for (int c : list) out += (out.empty() ? "" : ",") + std::to_string(c + shift);
    return out;
}

// The CPU seconds of each of the database server's processes, by pid.
std::map<int, double> serverCpu() {
    std::map<int, double> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c == "postgres") out[std::atoi(name.c_str())] = cpuSeconds(std::atoi(name.c_str()));
    }
    return out;
}

// What the server's processes used between two looks: a process that ended
// between them is not counted, one that began counts whole.
double serverCpuBetween(const std::map<int, double>& before, const std::map<int, double>& after) {
    double sum = 0;
    for (const auto& [pid, cpu] : after) {
        auto it = before.find(pid);
        sum += it == before.end() ? cpu : std::max(0.0, cpu - it->second);
    }
    return sum;
}

// Within the cores the bench was given (taskset), so that two benches can
// share a machine on cores of their own.
void pinAwayFrom(const std::string& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long c = 0; c < n; ++c) CPU_SET(c, &set);
    }
    std::stringstream list(cores);
    for (std::string c; std::getline(list, c, ',');) CPU_CLR(std::atoi(c.c_str()), &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const fs::path root = fs::temp_directory_path() / ("sorvel-site-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::string data = o.data.empty() ? (root / "data").string() : o.data;
    fs::create_directories(data);

    std::vector<std::string> store = {"-data", data};
    std::int64_t dbBytes = 0;
    if (o.db.empty()) {
        if (linkedPcs(data) != o.pcs) {
            fs::remove(site::databasePath(data));
            const auto began = Steady::now();
            if (!seed(data, o.pcs)) return 1;
            std::printf("seeded %ld PCs in %.0f s\n", o.pcs,
                        std::chrono::duration<double>(Steady::now() - began).count());
        }
        dbBytes = static_cast<std::int64_t>(fs::file_size(site::databasePath(data)));
    } else {
        store = {"-db", o.db};
        const Seeded found = seededIn(o.db);
        if (found.pcs != o.pcs || (found.checked && !o.reuse)) {
            const auto began = Steady::now();
            if (!seedPostgres(o.db, o.pcs)) return 1;
            std::printf("seeded %ld PCs in %.0f s\n", o.pcs,
                        std::chrono::duration<double>(Steady::now() - began).count());
        }
        dbBytes = databaseBytes(o.db);
    }
    std::printf("database: %.0f MB for %ld PCs, %.0f bytes per PC\n", static_cast<double>(dbBytes) / 1e6, o.pcs,
                static_cast<double>(dbBytes) / static_cast<double>(o.pcs));

    // The first process picks the port; the others share it (-share-port).
    std::vector<SiteProcess> sites;
    std::string allCores;
    for (int i = 0; i < o.sites; ++i) {
        const std::string cores = coresOf(o.siteCores, i);
        allCores += (allCores.empty() ? "" : ",") + cores;
        std::vector<std::string> flags = store;
        if (o.sites > 1) flags.push_back("-share-port");
        const std::string listen = i == 0 ? "127.0.0.1:0" : "127.0.0.1:" + std::to_string(sites[0].port);
        sites.push_back(startSite(flags, listen, cores, o.nice, (root / ("site" + std::to_string(i) + ".log")).string()));
        if (sites.back().port <= 0) return fail("a site did not start") ? 0 : 1;
    }
    const SiteProcess site = sites[0];
    pinAwayFrom(allCores);
    SlowClients slow(site.port, o.slow);
    if (o.slow > 0) std::this_thread::sleep_for(std::chrono::seconds(2));  // let them settle in

    const long total = static_cast<long>(o.rate * o.seconds);
    const auto t0 = Steady::now() + std::chrono::milliseconds(100);
    const auto planned = [&](long k) {
        return t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(k / o.rate));
    };
    std::atomic<long> next{0};
    std::mutex merging;
    Latencies all;
    auto sitesCpu = [&] {
        double sum = 0;
        for (const auto& s : sites) sum += cpuSeconds(s.pid);
        return sum;
    };
    const double cpuBefore = sitesCpu();
    const auto serverBefore = o.db.empty() ? std::map<int, double>() : serverCpu();
    const httplib::Headers agent = {{"User-Agent", "Sorvel-Client/1.3.0 (windows)"}};
    auto worker = [&] {
        Latencies mine;
        for (long k; (k = next++) < total;) {
            std::this_thread::sleep_until(planned(k));
            // Spread over the fleet: each PC checks at most once in a run.
            const long pc = (k * 7919) % o.pcs;
            httplib::Headers auth = agent;
            auth.emplace("Authorization", "Bearer " + token(pc));
            httplib::Client cli("127.0.0.1", site.port);
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_connection_timeout(5, 0);
            cli.set_read_timeout(5, 0);
            auto timed = [&](const char* kind, auto&& call) {
                const auto start = Steady::now();
                auto r = call();
                mine.byKind[kind].push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
                if (!r || r->status >= 300) {
                    if (++mine.failures <= 3)
                        std::fprintf(stderr, "failed %s: %s\n", kind,
                                     r ? (std::to_string(r->status) + " " + r->body).c_str()
                                       : httplib::to_string(r.error()).c_str());
                    return std::optional<std::string>();
                }
                return std::optional<std::string>(r->body);
            };
            const std::string body = totalsBody(pc, 1);
            timed("GET rules", [&] { return cli.Get(std::string(kRulesPath), auth); });
            timed("GET plan", [&] { return cli.Get(std::string(kPlanPath), auth); });
            timed("POST scan", [&] { return cli.Post(std::string(kScanPath), auth, body, "application/json"); });
            auto job = timed("GET job", [&] { return cli.Get(std::string(kJobPath), auth); });
            auto reply = json::parse(job.value_or(""));
            if (reply && (*reply)["Job"].is_object()) {
                const std::string id = (*reply)["Job"]["ID"];
                timed("POST result", [&] {
                    return cli.Post(std::string(kJobResultPrefix) + id + std::string(kJobResultSuffix), auth,
                                    R"({"detail":"category-0 removed 3 of 3","freedBytes":4096,"ok":true})",
                                    "application/json");
                });
                timed("POST scan", [&] { return cli.Post(std::string(kScanPath), auth, body, "application/json"); });
            }
            mine.checks.push_back(std::chrono::duration<double, std::milli>(Steady::now() - planned(k)).count());
        }
        std::lock_guard lock(merging);
        all.merge(mine);
    };
    {
        std::vector<std::thread> ts;
        for (int w = 0; w < kWorkers; ++w) ts.emplace_back(worker);
        for (auto& t : ts) t.join();
    }
    const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
    const double cpu = sitesCpu() - cpuBefore;
    const double serverUsed = o.db.empty() ? 0 : serverCpuBetween(serverBefore, serverCpu());

    std::printf("open loop: %ld checks planned at %.0f/s over %.0f s, done in %.1f s; %ld failed requests\n", total,
                o.rate, o.seconds, elapsed, all.failures);
    if (o.slow > 0)
        std::printf("slow clients: %d, %zu open at the end, %ld (re)connections\n", o.slow, slow.open(),
                    slow.reconnects());
    std::printf("site: %d process(es), %.0f%% of one core on average (cores %s, nice %d), %ld MiB resident (the first)\n",
                o.sites, 100 * cpu / elapsed, allCores.c_str(), o.nice, rssKiB(site.pid) / 1024);
    if (!o.db.empty())
        std::printf("database server: %.0f%% of one core on average\n", 100 * serverUsed / elapsed);
    std::printf("%-12s %10s %10s %10s %10s\n", "request", "count", "median ms", "p99 ms", "max ms");
    for (auto& [kind, v] : all.byKind) {
        const std::size_t count = v.size();
        const double med = quantile(v, 0.5), p99 = quantile(v, 0.99);
        std::printf("%-12s %10zu %10.2f %10.2f %10.2f\n", kind.c_str(), count, med, p99, v.empty() ? 0 : v.back());
    }
    auto& c = all.checks;
    const double med = quantile(c, 0.5), p99 = quantile(c, 0.99), p999 = quantile(c, 0.999);
    const long stalls = std::count_if(c.begin(), c.end(), [](double ms) { return ms > kStallMs; });
    std::printf("whole check from its planned start: median %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms; "
                "%ld over %.0f ms\n",
                med, p99, p999, c.empty() ? 0 : c.back(), stalls, kStallMs);

    for (const auto& s : sites) kill(s.pid, SIGTERM);
    for (const auto& s : sites) waitpid(s.pid, nullptr, 0);
    fs::remove_all(root);  // the log, and the data unless --data keeps it elsewhere
    return all.failures == 0 ? 0 : 1;
}
