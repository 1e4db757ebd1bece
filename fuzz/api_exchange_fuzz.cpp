// Whole answers as the API client receives them over HTTP: the status line
// and headers as libcurl hands them to the platform layer's reader, then the
// client's own handling (the failure body, the texts it shows). The input is
// sent back verbatim by a server on loopback to one apiOnce each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/connection.h"
#include "fuzz/check.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/endpoints.h"

using namespace sorvel;
using namespace std::chrono_literals;

namespace {

std::mutex answerLock;
std::string answer;  // what the next connection gets

void serve(int listener) {
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        // The request ends at its blank line; it has no body (a GET).
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard g(answerLock);
            reply = answer;
        }
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }
}

// libcurl follows redirects, and a fuzzed Location could name any host: an
// answer that mentions one is not sent at all, so nothing leaves loopback.
bool namesAnotherPlace(std::string_view text) {
    constexpr std::string_view kLocation = "location";
    return std::search(text.begin(), text.end(), kLocation.begin(), kLocation.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Straight to loopback, whatever proxy the environment names.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        platform::unsetEnv(v);
    platform::setEnv("no_proxy", "*");

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    std::thread(serve, listener).detach();
    setServerURL("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    // A stalled answer costs the time-out; keep it short of libFuzzer's.
    setApiSettings(ApiSettings{.timeout = 2000ms, .maxBody = 65536});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (namesAnotherPlace(in)) return -1;  // not kept in the corpus
    {
        std::lock_guard g(answerLock);
        answer.assign(in);
    }
    Plan plan;
    const MaybeError err = apiOnce("GET", std::string(kPlanPath), nullptr, plan, "");
    if (err) {
        // What the user may read: always text, whatever the server sent.
        const std::string shown = failureMessage(*err);
        FUZZ_CHECK(fuzz::validUtf8(shown));
    }
    return 0;
}
