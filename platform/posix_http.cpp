// The HTTP client of the Linux build, on libcurl.
#include <curl/curl.h>

#include <strings.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/http_rules.h"
#include "platform/platform.h"

namespace sorvel::platform {
namespace {

// libcurl is initialised once, by whichever task sends first, and never
// cleaned up: the process may end while a detached task (a problem report,
// the update check) is still inside a transfer, and curl_global_cleanup under
// it would pull the TLS library away. The process ends through exitNow anyway.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    std::int64_t received = 0;
    bool cut = false;       // stopped at the body cap
    bool stopped = false;   // stopped by onBody
    bool announced = false; // onResponse has been called
    int finalAnswers = 0;   // status lines of non-informational answers
    std::string reason;     // of the latest status line
    bool location = false;  // the latest answer names a Location
};

// An answer that the client follows rather than hands over.
bool passingOn(const Transfer& t) { return t.location && http::isRedirect(t.response->status); }

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 && !trim(line.substr(9)).empty()) t->location = true;
    if (line.substr(0, 5) != "HTTP/") return n;
    t->location = false;
    // "HTTP/1.1 404 Not Found": each answer (a redirect, a 100, the last one)
    // starts over, so the last answer's line is the one that stays.
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return n;
    std::string_view rest = line.substr(sp + 1);
    const std::size_t sp2 = rest.find(' ');
    std::string_view code = trim(rest.substr(0, sp2));
    int status = 0;
    for (char c : code) {
        if (c < '0' || c > '9' || status > 999) return n;
        status = status * 10 + (c - '0');
    }
    t->reason = sp2 == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp2 + 1)));
    t->response->status = status;
    if (status >= 200) ++t->finalAnswers;
    return n;
}

// Tells the caller the final status once; false when it wants no body.
bool announce(Transfer& t) {
    if (t.announced || !t.request->onResponse) return !t.stopped;
    t.announced = true;
    if (!t.request->onResponse(t.response->status)) t.stopped = true;
    return !t.stopped;
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (passingOn(*t)) return n;  // a redirect's own body
    if (!announce(*t)) return 0;
    std::size_t take = n;
    const std::int64_t cap = t->request->maxBody;
    if (cap >= 0 && t->received + static_cast<std::int64_t>(n) > cap) {
        take = static_cast<std::size_t>(cap - t->received);
        t->cut = true;
    }
    if (take > 0) {
        t->received += static_cast<std::int64_t>(take);  // handed over, whatever the taker says
        if (t->request->onBody) {
            if (!t->request->onBody(std::string_view(data, take))) {
                t->stopped = true;
                return 0;
            }
        } else {
            t->response->body.append(data, take);
        }
    }
    // Handing back less than was given ends the transfer: nothing beyond the
    // cap is read.
    return t->cut ? 0 : n;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

MaybeError checkHttpUrl(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return Error::plain("cannot form the address " + url + ": out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return Error::plain("cannot form the address " + url + ": " + curl_url_strerror(rc));
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
        return Error::plain("cannot form the address " + url + ": no scheme");
    const std::string s(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https")
        return Error::plain("cannot form the address " + url + ": only http and https are spoken");
    return {};
}

Result<HttpResponse> httpSend(const HttpRequest& request) {
    if (auto err = checkHttpRequest(request)) return *err;

    initialiseOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Error::plain("cannot start an HTTP request");
    CURL* h = easy.get();
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;

    // Redirects are followed here, not by libcurl, so that both builds apply
    // one rule to the credentials on the way.
    std::string url = request.url, method = request.method;
    const std::string origin = http::originOf(url);
    std::vector<std::pair<std::string, std::string>> sent = request.headers;
    bool withBody = request.body.has_value();
    for (int hop = 0;; ++hop) {
        std::unique_ptr<curl_slist, ListDeleter> headers;
        auto addHeader = [&](const std::string& line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        bool contentType = false;
        for (const auto& [name, value] : sent) {
            // "Name;" is how libcurl is told to send a header with an empty value.
            addHeader(value.empty() ? name + ";" : name + ": " + value);
            if (strcasecmp(name.c_str(), "Content-Type") == 0) contentType = true;
        }
        // Not one of ours: the wait for "100 Continue" costs a second on larger
        // bodies, and libcurl's form type must not stand in for a missing one.
        addHeader("Expect:");
        if (!contentType) addHeader("Content-Type:");
        if (!headers) return Error::plain("cannot start an HTTP request: out of memory");

        HttpResponse response;
        Transfer t;
        t.request = &request;
        t.response = &response;
        char errorText[CURL_ERROR_SIZE] = {0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error::plain("the request timed out");

        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as the caller formed it
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many tasks send at once; no SIGALRM games
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

        if (method == "GET" && !withBody) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !withBody) {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl reads the body during the transfer, from the request itself.
            const bool body = withBody && request.body;
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? request.body->data() : "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? request.body->size() : 0));
        }

        const CURLcode rc = curl_easy_perform(h);

        // An answer arrived when a final status line came back. A failure
        // after that (the time-out, a dropped connection, the cap) leaves the
        // answer with the bytes read so far.
        const bool answered = t.finalAnswers > 0 && response.status > 0;
        if (rc != CURLE_OK && !answered) {
            std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
            return Error::plain(text);
        }
        char* next = nullptr;
        if (passingOn(t) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
            if (rc != CURLE_OK) return Error::plain(errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc)));
            if (hop >= http::kMaxRedirects) return Error::plain("too many redirects from " + request.url);
            const std::string target = next;
            if (checkHttpUrl(target)) return Error::plain("a redirect to an address that cannot be sent: " + target);
            if (http::originOf(target) != origin) http::dropCredentials(sent);
            const std::string after = http::methodAfter(response.status, method);
            if (after != method && after == "GET") withBody = false;
            method = after;
            url = target;
            continue;
        }

        announce(t);  // an answer without a body

        std::string_view reason = t.reason;
        if (!http::plainReason(reason)) reason = http::standardReason(response.status);
        response.statusLine = std::to_string(response.status);
        if (!reason.empty()) response.statusLine += " " + std::string(reason);
        response.bodyBytes = t.received;
        return response;
    }
}

}  // namespace sorvel::platform
