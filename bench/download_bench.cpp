// The update download: a 64 MiB answer from a loopback server streamed into a
// file and a SHA-256 digest in one pass, side by side with
// `curl -s URL | tee FILE | sha256sum` on the same bytes in the same run.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "workflows/self_update.h"

using namespace sorvel;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    constexpr std::size_t kSize = kMaxDownloadBytes;
    constexpr int kRounds = 7;

    std::string payload(kSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
        const auto r = rng();
        std::memcpy(&payload[i], &r, 8);
    }

    httplib::Server server;
    server.Get("/download/Sorvel.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload.data(), payload.size(), "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/download/Sorvel.exe";

    const std::string dir = std::filesystem::temp_directory_path() / ("sorvel-bench-" + std::to_string(platform::processId()));
    std::filesystem::create_directories(dir);
    const std::string ours = dir + "/ours.exe", theirs = dir + "/curl.exe";

    std::vector<double> oursTimes, pipeTimes;
    std::string ourDigest, pipeDigest;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        auto d = downloadFile(url, ours);
        auto t1 = Clock::now();
        if (!d || d->bytes != static_cast<std::int64_t>(kSize)) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        ourDigest = d->sha256;
        oursTimes.push_back(std::chrono::duration<double>(t1 - t0).count());

        auto t2 = Clock::now();
        auto piped = platform::runAndWait(
            {"/bin/sh", {"-c", "curl -s \"$0\" | tee \"$1\" | sha256sum", url, theirs}, {}, {}});
        auto t3 = Clock::now();
        if (!piped || piped->exitStatus != 0) {
            std::fprintf(stderr, "curl pipeline failed (is curl installed?)\n");
            return 1;
        }
        pipeDigest = piped->output.substr(0, 64);
        pipeTimes.push_back(std::chrono::duration<double>(t3 - t2).count());
    }
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);

    const double a = median(oursTimes), b = median(pipeTimes);
    std::printf("download of %zu bytes, median of %d rounds\n", kSize, kRounds);
    std::printf("  sorvel download+digest : %.3f s (%.0f MiB/s)\n", a, kSize / 1048576.0 / a);
    std::printf("  curl | tee | sha256sum : %.3f s (%.0f MiB/s)\n", b, kSize / 1048576.0 / b);
    std::printf("  ratio                  : %.2f (target: at most 1.00)\n", a / b);
    std::printf("  digests %s\n", ourDigest == pipeDigest ? "agree" : "DIFFER");
    return ourDigest == pipeDigest ? 0 : 1;
}
