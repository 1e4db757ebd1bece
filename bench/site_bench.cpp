// A simulated fleet against one website on SQLite: N agents pair once, then
// check as fast as they can over loopback (rules, plan, the totals of 20
// categories, job, and a result whenever a job waits: one check in ten has
// one). Reports checks a second, each request's median and p99, and the
// database's size per 1,000 PCs once every PC has checked K times.
//
//   site_bench [--pcs N] [--checks K] [--clients C] [--threads T]
//   defaults:   1000      100          16           16
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_record.h"
#include "site/actions.h"
#include "site/site.h"
#include "site/store/store.h"
#include "site/web_server.h"

using namespace sorvel;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCategories = 20;
constexpr int kJobEvery = 10;  // one check in ten finds a job waiting

struct Options {
    int pcs = 1000;
    int checks = 100;
    int clients = 16;
    int threads = 16;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--pcs")) o.pcs = v;
        else if (!std::strcmp(argv[i], "--checks")) o.checks = v;
        else if (!std::strcmp(argv[i], "--clients")) o.clients = v;
        else if (!std::strcmp(argv[i], "--threads")) o.threads = v;
    }
    return o;
}

std::string totalsBody(int pc, int check) {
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
    return json::dump(json::table({{"items", items}, {"label", "PC-" + std::to_string(pc)}}));
}

// Latencies in microseconds, per request kind.
struct Samples {
    std::map<std::string, std::vector<double>> byKind;
    void add(const std::string& kind, Steady::time_point start) {
        byKind[kind].push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    void merge(const Samples& other) {
        for (const auto& [k, v] : other.byKind) byKind[k].insert(byKind[k].end(), v.begin(), v.end());
    }
};

double quantile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

bool ok(const httplib::Result& r, int& failures) {
    if (r && r->status < 300) return true;
    // A few are shown, so a failing run says why.
    if (++failures <= 3)
        std::fprintf(stderr, "failed: %s\n",
                     r ? (std::to_string(r->status) + " " + r->body).c_str() : httplib::to_string(r.error()).c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const fs::path root = fs::temp_directory_path() / ("sorvel-site-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    auto opened = site::openStore(root.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        return 1;
    }
    std::unique_ptr<site::Store> store = std::move(*opened);
    site::Site site{*store, {}};
    site::ServeOptions serve;
    serve.port = 0;
    serve.threads = o.threads;
    serve.logRequests = false;
    auto server = site::WebServer::bind(site, serve);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text().c_str());
        return 1;
    }
    std::thread serving([&] { (*server)->run(); });
    const int port = (*server)->port();
    std::printf("site on SQLite, %d server threads, %d client threads, %d PCs, %d checks each\n", o.threads,
                o.clients, o.pcs, o.checks);

    // Pairing: every PC once.
    std::vector<std::string> tokens(static_cast<std::size_t>(o.pcs));
    std::vector<std::int64_t> pcIds(static_cast<std::size_t>(o.pcs));
    std::atomic<int> next{0}, failures{0};
    std::mutex merging;
    Samples all;
    auto pairing = [&] {
        Samples mine;
        int failed = 0;
        for (int i; (i = next++) < o.pcs;) {
            auto code = site::issueCode(*store, std::time(nullptr));
            if (!code) std::abort();
            httplib::Client cli("127.0.0.1", port);
            cli.set_tcp_nodelay(true);  // as the agent's HTTP client does
            const auto start = Steady::now();
            auto r = cli.Post("/api/agent/pair",
                              json::dump(json::table({{"client", json::Value{{"version", "1.3.0"}}},
                                                      {"code", *code},
                                                      {"name", "PC-" + std::to_string(i)}})),
                              "application/json");
            mine.add("POST pair", start);
            if (!ok(r, failed)) continue;
            tokens[static_cast<std::size_t>(i)] = json::parse(r->body)->value("Token", "");
        }
        failures += failed;
        std::lock_guard lock(merging);
        all.merge(mine);
    };
    // One after the other: the fleet pairs over weeks, and every agent here
    // comes from one address, whose wrong tries are limited.
    pairing();
    auto pcs = store->pcs();
    for (const auto& pc : *pcs) {
        const int i = std::atoi(pc.name.c_str() + 3);
        if (i >= 0 && i < o.pcs) pcIds[static_cast<std::size_t>(i)] = pc.id;
    }

    // Checks: each client takes the next check of the fleet, one connection
    // per check as an agent makes it.
    const long total = static_cast<long>(o.pcs) * o.checks;
    std::atomic<long> nextCheck{0};
    auto checking = [&] {
        Samples mine;
        int failed = 0;
        for (long n; (n = nextCheck++) < total;) {
            const int pc = static_cast<int>(n % o.pcs);
            const int check = static_cast<int>(n / o.pcs);
            if (check % kJobEvery == kJobEvery - 1) {
                // The owner ticks two categories on the website meanwhile.
                store->addJob(pcIds[static_cast<std::size_t>(pc)], "job" + std::to_string(n),
                              {"category-0", "category-3"}, std::time(nullptr));
            }
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            const httplib::Headers auth = {{"Authorization", "Bearer " + tokens[static_cast<std::size_t>(pc)]}};
            auto start = Steady::now();
            ok(cli.Get("/api/agent/rules", auth), failed);
            mine.add("GET rules", start);
            start = Steady::now();
            ok(cli.Get("/api/agent/plan", auth), failed);
            mine.add("GET plan", start);
            const std::string body = totalsBody(pc, check);
            start = Steady::now();
            ok(cli.Post("/api/agent/scan", auth, body, "application/json"), failed);
            mine.add("POST scan", start);
            start = Steady::now();
            auto job = cli.Get("/api/agent/job", auth);
            mine.add("GET job", start);
            if (!ok(job, failed)) continue;
            auto reply = json::parse(job->body);
            if (reply && (*reply)["Job"].is_object()) {
                const std::string id = (*reply)["Job"]["ID"];
                start = Steady::now();
                ok(cli.Post("/api/agent/job/" + id + "/result", auth,
                            R"({"detail":"category-0 removed 3 of 3; category-3 removed 1 of 1","freedBytes":4096,"ok":true})",
                            "application/json"),
                   failed);
                mine.add("POST result", start);
                start = Steady::now();
                ok(cli.Post("/api/agent/scan", auth, body, "application/json"), failed);
                mine.add("POST scan", start);
            }
        }
        failures += failed;
        std::lock_guard lock(merging);
        all.merge(mine);
    };
    const auto began = Steady::now();
    {
        std::vector<std::thread> ts;
        for (int c = 0; c < o.clients; ++c) ts.emplace_back(checking);
        for (auto& t : ts) t.join();
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - began).count();

    std::printf("%ld checks in %.1f s: %.0f checks/s (%d failed requests)\n", total, seconds,
                static_cast<double>(total) / seconds, failures.load());
    std::printf("%-12s %10s %10s %10s %10s\n", "request", "count", "median ms", "p99 ms", "max ms");
    for (auto& [kind, v] : all.byKind) {
        const std::size_t count = v.size();
        const double med = quantile(v, 0.5), p99 = quantile(v, 0.99), max = v.empty() ? 0 : v.back();
        std::printf("%-12s %10zu %10.2f %10.2f %10.2f\n", kind.c_str(), count, med / 1000, p99 / 1000, max / 1000);
    }

    (*server)->stop();
    serving.join();
    server->reset();
    store.reset();  // the last connection folds the write-ahead log into the file
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind("site.db", 0) == 0) bytes += e.file_size();
    std::printf("database: %.1f MB for %d PCs, %.1f MB per 1,000 PCs\n", static_cast<double>(bytes) / 1e6, o.pcs,
                static_cast<double>(bytes) / 1e6 * 1000.0 / o.pcs);
    fs::remove_all(root);
    return failures.load() == 0 ? 0 : 1;
}
