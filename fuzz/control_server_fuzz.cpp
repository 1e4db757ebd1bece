// The app window's control server as a local client meets it: each input is
// the bytes of one connection, with {H} standing for the right Host value
// and {K} for the key, so that the fuzzer reaches the routes behind the
// guard too. The server runs in this process over real loopback sockets, in
// a sandbox of its own: data directory, home, desktop folders and stand-in
// tools (crontab, xdg-open, zenity), and a server address where nothing
// listens, so that no route can touch the real system.
//
// Promises checked, beyond not crashing: every connection is accepted, and
// once our side has ended it is answered or closed within a few seconds;
// and the process holds no more descriptors than at the start once the
// server is idle again, so that none is lost or closed twice unnoticed.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "fuzz/check.h"
#include "fuzz/data_dir.h"
#include "platform/platform.h"
#include "window/control_server.h"

using namespace sorvel;

namespace {

using namespace std::chrono_literals;

// How long a connection whose client has ended may stay unanswered.
constexpr auto kAnswerLimit = 5s;
// Inputs between two counts of the open descriptors.
constexpr int kCountEvery = 256;
// What workflows and their tasks may hold open for a moment beyond the start.
constexpr int kDescriptorSlack = 16;

int port = 0;
std::string hostValue;
std::string key;
int baseline = 0;

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the listing's own
}

void addTool(const std::string& bin, const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) std::abort();
    std::fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    std::fclose(f);
    ::chmod(path.c_str(), 0700);
}

std::string substituted(std::string_view input) {
    std::string out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input.substr(i, 3) == "{H}") {
            out += hostValue;
            i += 2;
        } else if (input.substr(i, 3) == "{K}") {
            out += key;
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

// Connected to the server; the fuzzer's own timer signal may interrupt
// the wait, after which the connection goes on being made.
bool connectToServer(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Sends the bytes, ends our side, and reads until the server closes.
bool answeredOrClosed(const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    if (!connectToServer(fd)) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        // What the server said last tells why its listener is gone.
        for (const std::string& line : logTail(20)) std::fprintf(stderr, "log: %s\n", line.c_str());
        FUZZ_CHECK(!"the listener accepts connections");
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may close early, a refused head say
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + kAnswerLimit;
    bool closed = false;
    char buf[65536];
    while (!closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        closed = n == 0 || (n < 0 && errno != EINTR);
    }
    ::close(fd);
    return closed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    const std::string root = fuzz::scratchRoot();
    const std::string bin = root + "/bin";
    for (const char* sub : {"/bin", "/home", "/xdg", "/appdata", "/tmp"})
        if (platform::makeDirs(root + sub, 0700)) std::abort();
    addTool(bin, "crontab", "[ \"$1\" = -l ] && { echo 'no crontab for fuzzer' >&2; exit 1; }\ncat >/dev/null\nexit 0");
    addTool(bin, "xdg-open", "exit 0");
    addTool(bin, "zenity", "exit 0");
    platform::setEnv("PATH", bin + ":/usr/bin:/bin");
    platform::setEnv("HOME", root + "/home");
    platform::setEnv("XDG_DATA_HOME", root + "/xdg");
    platform::setEnv("APPDATA", root + "/appdata");
    platform::setEnv("SORVEL_NO_BROWSER", "1");
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "ProgramFiles", "ProgramFiles(x86)"}) platform::unsetEnv(v);

    // A port that was free a moment ago and is closed now: every server
    // request fails at once, the way an unreachable server's do.
    {
        auto spare = platform::TcpListener::onLoopback();
        if (!spare) std::abort();
        setServerURL("http://127.0.0.1:" + std::to_string(spare->port()));
    }
    // An update that somehow went through must not replace this process.
    platform::setRestartHook([](const std::string&) {});
    setHeaderReadTimeout(1s);

    baseline = openDescriptors();
    auto address = serveUI();
    if (!address) std::abort();
    auto text = platform::readFile(dataFile(kUiFile));
    UiInfo info;
    if (!text || json::decode(*text, info)) std::abort();
    port = info.port;
    key = info.key;
    hostValue = "127.0.0.1:" + std::to_string(port);
    baseline = openDescriptors();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int inputs = 0;
    FUZZ_CHECK(answeredOrClosed(substituted(std::string_view(reinterpret_cast<const char*>(data), size))));
    if (++inputs % kCountEvery == 0) {
        // Connections end on their own tasks, and workflows run on theirs.
        int open = openDescriptors();
        for (int i = 0; i < 300 && (open > baseline + kDescriptorSlack || isBusy()); ++i) {
            std::this_thread::sleep_for(10ms);
            open = openDescriptors();
        }
        FUZZ_CHECK(open <= baseline + kDescriptorSlack);
    }
    return 0;
}
