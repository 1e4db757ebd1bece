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

#include "bench/side_by_side.h"
#include "platform/platform.h"
#include "workflows/self_update.h"

using namespace sorvel;

int main() {
    constexpr std::size_t kSize = kMaxDownloadBytes;
    constexpr int kRounds = 7;

    std::string payload(kSize, '\0');
    // The fixed seed makes each run serve the same bytes. The loop below writes whole 8-byte
    // words, so a size that is not a multiple of 8 would leave the last bytes zero.
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
        const auto r = rng();
        std::memcpy(&payload[i], &r, 8);
    }

    httplib::Server server;
    server.Get("/download/Sorvel.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload.data(), payload.size(), "application/octet-stream");
    });
    // Bound before the thread starts, so the port is already known when the URL is built.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/download/Sorvel.exe";

    const std::string dir =
        (std::filesystem::temp_directory_path() / ("sorvel-bench-" + std::to_string(platform::processId()))).string();
    std::filesystem::create_directories(dir);
    const std::string ours = dir + "/ours.exe", theirs = dir + "/curl.exe";

    std::string ourDigest, pipeDigest;
    bool failed = false;
    auto oursOnce = [&] {
        const auto t0 = bench::Clock::now();
        auto d = downloadFile(url, ours);
        const auto t1 = bench::Clock::now();
        // One bad round marks the whole run as failed. The check stands after t1, so it is not
        // timed.
        if (!d || d->bytes != static_cast<std::int64_t>(kSize)) failed = true;
        else ourDigest = d->sha256;
        return bench::seconds(t0, t1);
    };
    auto pipeOnce = [&] {
        const auto t0 = bench::Clock::now();
        // The URL and the path reach sh as $0 and $1, so they need no escaping inside the script
        // text.
        auto piped = platform::runAndWait(
            {"/bin/sh", {"-c", "curl -s \"$0\" | tee \"$1\" | sha256sum", url, theirs}, {}, {}});
        const auto t1 = bench::Clock::now();
        // The status is that of sha256sum, the last command of the pipe; bytes lost earlier show
        // up in the digest comparison at the end. Its output starts with the 64 hex digits kept
        // here.
        if (!piped || piped->exitStatus != 0) failed = true;
        else pipeDigest = piped->output.substr(0, 64);
        return bench::seconds(t0, t1);
    };
    const auto [a, b] = bench::sideBySide(kRounds, oursOnce, pipeOnce);
    // listen_after_bind returns only once the server stops, so stop must come before join. Both
    // come before the failure check, because returning with the thread still joinable would end
    // the program in std::terminate.
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);

    if (failed) {
        std::fprintf(stderr, "a download failed (is curl installed?)\n");
        return 1;
    }
    std::printf("download of %zu bytes, median of %d rounds\n", kSize, kRounds);
    std::printf("  sorvel download+digest : %.3f s (%.0f MiB/s)\n", a, kSize / 1048576.0 / a);
    std::printf("  curl | tee | sha256sum : %.3f s (%.0f MiB/s)\n", b, kSize / 1048576.0 / b);
    std::printf("  ratio                  : %.2f (target: at most 1.00)\n", a / b);
    std::printf("  digests %s\n", ourDigest == pipeDigest ? "agree" : "DIFFER");
    // The digests come from each side's last round and alone decide this status; missing the
    // target ratio does not fail the run.
    return ourDigest == pipeDigest ? 0 : 1;
}
