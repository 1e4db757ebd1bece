// The app window's status poll "/s": requests a second and latency over
// loopback keep-alive connections (one, then eight in parallel), first with
// nothing else running, then while a scan of a 200,000-file tree runs through
// startWork, over and over, for the whole measurement. Side by side, in the
// same run and with the same client: a plain cpp-httplib server answering a
// fixed body of the same size. Each figure is the median of five rounds, the
// two servers' rounds alternating (the maximum latency is the largest seen).
//
//   ui_bench              every figure (builds the tree under TMPDIR, else /tmp)
//   ui_bench --seconds N  each round runs N seconds (default 1)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_by_side.h"
#include "cleanup/scanner.h"
#include "core/files.h"
#include "platform/platform.h"
#include "window/control_server.h"
#include "workflows/tracker.h"

using namespace sorvel;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int kFilesPerFolder = 100;
constexpr int kFolders = 2000;  // 200,000 files
constexpr int kCategories = 4;  // one walk each, so the scan takes its four tasks
constexpr int kParallel = 8;
constexpr int kRounds = 5;
constexpr double kTargetRate = 2000;   // requests a second on one connection
constexpr double kTargetP99Ms = 2.0;

void growTree(const std::string& root) {
    std::mt19937 rng(7);
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = root + "/c" + std::to_string(d % kCategories) + "/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const std::string file = folder + "/file" + std::to_string(f) + ".tmp";
            std::ofstream(file).close();
            fs::resize_file(file, rng() % 65536);
        }
    }
}

Rules categories(const std::string& root) {
    Rules rules;
    for (int c = 0; c < kCategories; ++c) {
        Rule r;
        r.id = "bench" + std::to_string(c);
        r.name = "Bench " + std::to_string(c);
        r.tier = "safe";
        r.paths = {root + "/c" + std::to_string(c)};
        rules.system.push_back(r);
    }
    return rules;
}

struct Figures {
    double rate = 0;  // requests a second, all connections together
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
    long long requests = 0, failures = 0;
};

// `connections` keep-alive clients, each on a task of its own, asking for
// `path` back to back for `duration`.
Figures measure(int port, const std::string& key, const std::string& path, int connections,
                std::chrono::duration<double> duration) {
    std::vector<std::vector<double>> lat(connections);
    std::atomic<long long> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start, end;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_default_headers({{"X-Key", key}});
            lat[c].reserve(200000);
            (void)cli.Get(path.c_str());  // connects
            ++ready;
            while (!go) std::this_thread::yield();
            for (;;) {
                const auto t0 = Clock::now();
                if (t0 >= end) break;
                auto res = cli.Get(path.c_str());
                const auto t1 = Clock::now();
                if (!res || res->status != 200) ++failures;
                else lat[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    while (ready < connections) std::this_thread::yield();
    start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(duration);
    go = true;
    for (auto& t : clients) t.join();
    const double took = bench::seconds(start, Clock::now());

    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.requests = static_cast<long long>(all.size());
    f.failures = failures;
    f.rate = all.size() / took;
    if (!all.empty()) {
        f.p50 = all[all.size() / 2];
        f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        f.max = all.back();
    }
    return f;
}

// The median of each figure over the rounds; the largest maximum.
Figures medianOf(std::vector<Figures> rounds) {
    auto mid = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*field);
        return bench::median(v);
    };
    Figures f;
    f.rate = mid(&Figures::rate);
    f.p50 = mid(&Figures::p50);
    f.p99 = mid(&Figures::p99);
    for (const auto& r : rounds) {
        f.max = std::max(f.max, r.max);
        f.requests += r.requests;
        f.failures += r.failures;
    }
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("  %-44s %8.0f req/s   p50 %.3f ms   p99 %.3f ms   max %.2f ms   (%lld requests, %lld failed)\n",
                what, f.rate, f.p50, f.p99, f.max, f.requests, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    double secs = 1;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) secs = std::atof(argv[2]);
    const std::chrono::duration<double> duration(secs);

    const std::string root = platform::tempDir() + "/sorvel-ui-bench-" + std::to_string(platform::processId());
    fs::remove_all(root);
    // ui.json and the rest of the data directory stay inside the bench's folder.
    platform::setEnv("LOCALAPPDATA", root + "/appdata");
    (void)platform::makeDirs(dataDir(), kDirMode);
    std::printf("building %d files in %d folders ...\n", kFolders * kFilesPerFolder, kFolders);
    std::fflush(stdout);
    growTree(root + "/tree");
    const Rules rules = categories(root + "/tree");

    auto address = serveUI();
    if (!address) {
        std::fprintf(stderr, "serveUI: %s\n", address.error().text().c_str());
        return 1;
    }
    const std::string key = address->substr(address->find("?k=") + 3);
    const int port = std::stoi(address->substr(std::strlen("http://127.0.0.1:")));
    tracker().set([](Status& s) { s.host = "BENCH-PC"; });
    const std::size_t bodySize = json::encode(tracker().snap()).size() + 1;

    // The plain server: the library's own thread pool and keep-alive loop,
    // with no limit on requests a connection and no delayed acknowledgements.
    httplib::Server plain;
    plain.set_tcp_nodelay(true);
    plain.set_keep_alive_max_count(1000000000);
    const std::string fixed(bodySize, 'x');
    plain.Get("/s", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(fixed, "application/json");
    });
    const int plainPort = plain.bind_to_any_port("127.0.0.1");
    std::thread plainTask([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::yield();

    // Sorvel's figure and the plain server's, in alternating rounds.
    auto both = [&](int connections) {
        std::vector<Figures> ours, theirs;
        (void)measure(port, key, "/s", connections, duration / 4);  // warm-up
        (void)measure(plainPort, key, "/s", connections, duration / 4);
        for (int i = 0; i < kRounds; ++i) {
            ours.push_back(measure(port, key, "/s", connections, duration));
            theirs.push_back(measure(plainPort, key, "/s", connections, duration));
        }
        const Figures a = medianOf(ours), b = medianOf(theirs);
        char label[96];
        std::snprintf(label, sizeof(label), "sorvel /s, %d connection%s", connections, connections > 1 ? "s" : "");
        print(label, a);
        std::snprintf(label, sizeof(label), "plain httplib, %d connection%s", connections, connections > 1 ? "s" : "");
        print(label, b);
        return a;
    };

    std::printf("status poll \"/s\" (%zu-byte answer), loopback keep-alive, median of %d rounds of %.1f s, "
                "%u hardware threads\n",
                bodySize, kRounds, secs, std::thread::hardware_concurrency());
    std::printf("nothing else running:\n");
    both(1);
    both(kParallel);

    // The scan runs as the app runs it: one workflow through startWork, its
    // four walks on tasks of their own; over and over until the figures are in.
    std::atomic<bool> stop{false};
    std::atomic<int> scans{0};
    std::atomic<long long> files{0};
    if (!startWork("scan", [&] {
            while (!stop) {
                long long n = 0;
                for (const Item& item : doScan(rules, false, nullptr)) n += item.count;
                files = n;
                ++scans;
            }
        })) {
        std::fprintf(stderr, "startWork refused the scan\n");
        return 1;
    }
    while (scans == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto scanStart = Clock::now();
    const int scansBefore = scans;
    std::printf("while a scan of %lld files runs (%d categories, one walk each):\n", static_cast<long long>(files),
                kCategories);
    const Figures one = both(1);
    both(kParallel);
    const double scanSeconds = bench::seconds(scanStart, Clock::now()) / std::max(1, scans - scansBefore);
    stop = true;
    while (isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("  one scan took %.3f s on average meanwhile\n", scanSeconds);
    std::printf("target for one connection during a scan: at least %.0f req/s with p99 under %.1f ms: %s\n",
                kTargetRate, kTargetP99Ms, one.rate >= kTargetRate && one.p99 < kTargetP99Ms ? "met" : "NOT met");

    plain.stop();
    plainTask.join();
    fs::remove_all(root);
    return 0;
}
