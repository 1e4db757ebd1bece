// The HTTP client of the Windows build, on WinHTTP.
#include "platform/windows_internal.h"

#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http_rules.h"

namespace sorvel::platform {
namespace {

using namespace win;

struct InternetDeleter {
    void operator()(void* h) const {
        if (h) WinHttpCloseHandle(h);
    }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

struct Address {
    std::wstring host, path;
    INTERNET_PORT port = 0;
    bool secure = false;
};

Result<Address> crack(const std::string& url) {
    auto bad = [&](const std::string& why) { return Error::plain("cannot form the address " + url + ": " + why); };
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return bad("it holds a space or a control character");
    auto w = wide(url);
    if (!w) return bad("not valid text");
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w->c_str(), 0, 0, &uc)) return bad(errorText(GetLastError()));
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return bad("only http and https are spoken");
    if (!uc.lpszHostName || uc.dwHostNameLength == 0) return bad("no host");
    Address a;
    a.host.assign(uc.lpszHostName, uc.dwHostNameLength);
    if (uc.lpszUrlPath) a.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (uc.lpszExtraInfo) a.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (a.path.empty()) a.path = L"/";
    a.port = uc.nPort;
    a.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    return a;
}

// WinHTTP has a limit per step, not per exchange: each step gets what is
// left of the one limit, so that together they never pass it.
bool limitTo(HINTERNET h, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
    // The wait for the answer's head has a limit of its own.
    DWORD head = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
    return true;
}

// Ends the exchange at the deadline whatever step it is in: closing the
// request handle is how WinHTTP cancels a call that is waiting.
class Deadline {
public:
    Deadline(HINTERNET request, std::chrono::steady_clock::time_point at) {
        watcher_ = std::thread([this, request, at] {
            std::unique_lock lock(m_);
            if (!cv_.wait_until(lock, at, [this] { return done_; })) {
                passed_ = true;
                WinHttpCloseHandle(request);
            }
        });
    }
    ~Deadline() { stop(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Whether the deadline closed the request; it is not touched again then.
    bool stop() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        return passed_;
    }
    bool passed() {
        std::lock_guard lock(m_);
        return passed_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool passed_ = false;
    std::thread watcher_;
};

std::string failureText(DWORD code) {
    if (code == ERROR_WINHTTP_TIMEOUT) return "the request timed out (" + std::to_string(code) + ")";
    return errorText(code);
}

}  // namespace

MaybeError checkHttpUrl(const std::string& url) {
    auto a = crack(url);
    if (!a) return a.error();
    return {};
}

namespace {

// One request and its answer. A redirect that names where to go sets
// `location` and hands back its status alone: its body is not read, and the
// caller is not told of it.
Result<HttpResponse> exchange(HINTERNET session, const HttpRequest& request, const std::string& url, const std::string& method,
                              const std::vector<std::pair<std::string, std::string>>& sentHeaders, const std::string* body,
                              std::chrono::steady_clock::time_point deadline, std::string* location) {
    auto address = crack(url);
    if (!address) return address.error();
    Internet connection(WinHttpConnect(session, address->host.c_str(), address->port, 0));
    if (!connection) return Error::plain(failureText(GetLastError()));
    auto wmethod = wide(method);
    Internet req(WinHttpOpenRequest(connection.get(), wmethod->c_str(), address->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, address->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return Error::plain(failureText(GetLastError()));
    HINTERNET h = req.get();
    // One exchange per session: a connection kept for later would only
    // linger, and hold the server's side open after we are gone.
    DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof noKeepAlive);
    // WinHTTP would follow a redirect with every header that was added,
    // the credentials too, wherever it leads.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

    std::wstring headers;
    for (const auto& [name, value] : sentHeaders) {
        auto n = wide(name), v = wide(value);
        if (!n || !v) return Error::plain("invalid request header \"" + name + "\"");
        headers += *n + L": " + *v + L"\r\n";
    }
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return Error::plain("invalid request headers: " + errorText(GetLastError()));

    const DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
    if (!limitTo(h, deadline)) return Error::plain("the request timed out");
    Deadline watch(h, deadline);
    auto timedOut = [&] {
        if (!watch.stop()) return false;
        (void)req.release();  // closed by the deadline
        return true;
    };
    if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body ? const_cast<char*>(body->data()) : nullptr, length,
                            length, 0) ||
        !WinHttpReceiveResponse(h, nullptr)) {
        const DWORD e = GetLastError();
        if (timedOut()) return Error::plain(failureText(ERROR_WINHTTP_TIMEOUT));
        return Error::plain(failureText(e == 0 ? ERROR_WINHTTP_TIMEOUT : e));
    }

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                             &size, WINHTTP_NO_HEADER_INDEX)) {
        const DWORD e = GetLastError();
        if (timedOut()) return Error::plain(failureText(ERROR_WINHTTP_TIMEOUT));
        return Error::plain(failureText(e));
    }
    response.status = static_cast<int>(status);
    if (http::isRedirect(response.status)) {
        DWORD bytes = 0;
        WinHttpQueryHeaders(h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                            WINHTTP_NO_HEADER_INDEX);
        std::wstring where(bytes / sizeof(wchar_t) + 1, L'\0');
        if (bytes > 0 && WinHttpQueryHeaders(h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, where.data(), &bytes,
                                             WINHTTP_NO_HEADER_INDEX)) {
            where.resize(bytes / sizeof(wchar_t));
            *location = narrowLossy(where);
            if (!location->empty()) {
                (void)timedOut();
                return response;
            }
        }
    }
    std::string reason;
    wchar_t text[256] = {};
    size = sizeof text;
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX))
        reason = narrowLossy(std::wstring_view(text, size / sizeof(wchar_t)));
    if (!http::plainReason(reason)) reason = std::string(http::standardReason(response.status));
    response.statusLine = std::to_string(response.status);
    if (!reason.empty()) response.statusLine += " " + reason;

    if (request.onResponse && !request.onResponse(response.status)) {
        (void)timedOut();
        return response;
    }

    // A failure from here on (the deadline, a dropped connection) leaves the
    // answer with the bytes read by then. Only what has arrived is asked
    // for, so that a body that stalls still hands over what came before.
    std::unique_ptr<char[]> buf(new char[65536]);
    const std::int64_t cap = request.maxBody;
    for (;;) {
        if (cap >= 0 && response.bodyBytes >= cap) break;
        DWORD ready = 0, got = 0;
        if (!WinHttpQueryDataAvailable(h, &ready) || ready == 0) break;
        DWORD want = std::min<DWORD>(ready, 65536);
        if (cap >= 0) want = static_cast<DWORD>(std::min<std::int64_t>(want, cap - response.bodyBytes));
        if (!WinHttpReadData(h, buf.get(), want, &got) || got == 0) break;
        response.bodyBytes += got;  // handed over, whatever the taker says
        if (request.onBody) {
            if (!request.onBody(std::string_view(buf.get(), got))) break;
        } else {
            response.body.append(buf.get(), got);
        }
    }
    (void)timedOut();
    return response;
}

}  // namespace

Result<HttpResponse> httpSend(const HttpRequest& request) {
    if (auto err = checkHttpRequest(request)) return *err;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;

    // The system's proxy settings where this Windows knows them, else none.
    Internet session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) session.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return Error::plain("cannot start an HTTP request: " + errorText(GetLastError()));
    if (!limitTo(session.get(), deadline)) return Error::plain("the request timed out");

    std::string url = request.url, method = request.method;
    const std::string origin = http::originOf(url);
    std::vector<std::pair<std::string, std::string>> sent = request.headers;
    const std::string* body = request.body ? &*request.body : nullptr;
    for (int hop = 0;; ++hop) {
        std::string location;
        auto answer = exchange(session.get(), request, url, method, sent, body, deadline, &location);
        if (!answer || location.empty()) return answer;
        if (hop >= http::kMaxRedirects) return Error::plain("too many redirects from " + request.url);
        const std::string target = http::resolveLocation(url, location);
        if (target.empty() || checkHttpUrl(target)) return Error::plain("a redirect to an address that cannot be sent: " + location);
        if (http::originOf(target) != origin) http::dropCredentials(sent);
        const std::string after = http::methodAfter(answer->status, method);
        if (after != method && after == "GET") body = nullptr;
        method = after;
        url = target;
    }
}

}  // namespace sorvel::platform
