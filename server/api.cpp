#include "server/api.h"

#include <mutex>

#include "app/clock.h"
#include "app/connection.h"
#include "app/log.h"
#include "app/version.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

// Texts that come from an answer (the "error" member, a decoder's complaint
// quoting the body) end up in the log and in front of the user; a hostile or
// broken server must not fill either with megabytes.
constexpr std::size_t kMaxAnswerText = 1000;

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    if (n == 2 && c < 0xc2) return 0;  // overlong
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
    return n;
}

// Valid UTF-8 (bad bytes become U+FFFD), at most kMaxAnswerText bytes.
std::string answerText(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = utf8Length(raw, i);
        std::string_view piece = n ? raw.substr(i, n) : std::string_view("\xEF\xBF\xBD");
        if (out.size() + piece.size() > kMaxAnswerText) {
            out += "\xE2\x80\xA6";  // …
            break;
        }
        out += piece;
        i += n ? n : 1;
    }
    return out;
}

struct Settings {
    std::mutex lock;
    ApiSettings value;
};

Settings& settings() {
    static auto* s = new Settings;  // never destroyed: report tasks may outlive main
    return *s;
}

std::int64_t msSince(std::chrono::system_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::string failureMessage(const Error& err) {
    return err.isNetErr() ? std::string(kUnreachableText) : err.text();
}

ApiSettings apiSettings() {
    std::lock_guard g(settings().lock);
    return settings().value;
}

void setApiSettings(const ApiSettings& value) {
    std::lock_guard g(settings().lock);
    settings().value = value;
}

std::string userAgent() {
    return "Sorvel-Client/" + std::string(kVersion) + " (" + std::string(platform::systemName()) + ")";
}

MaybeError apiOnce(const std::string& method, const std::string& path, const json::Value* body,
                   const Decode& decode, const std::string& token) {
    const ApiSettings limits = apiSettings();
    platform::HttpRequest request;
    request.method = method;
    request.url = serverURL() + path;
    if (body) request.body = json::dump(*body);
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("User-Agent", userAgent());
    request.timeout = limits.timeout;
    request.maxBody = limits.maxBody;

    const std::string shownPath = answerText(path);
    auto failed = [&](std::int64_t ms, const Error& err) {
        logLine(Level::Warn, "http %s %s failed after %dms: %v", method, shownPath, ms, err);
    };
    // A malformed server address, a path broken by a job id, a token that
    // would break its header line: nothing is sent, and trying again cannot
    // help, so this is not a netErr. The check names the header, never its
    // value.
    if (auto bad = platform::checkHttpRequest(request)) {
        Error err = Error::plain(answerText(bad->text()));
        failed(0, err);
        return err;
    }

    const auto start = clock().now();
    auto sent = platform::httpSend(request);
    if (!sent) {
        failed(msSince(start), sent.error());
        return Error::netErr(sent.error());
    }
    const platform::HttpResponse& answer = *sent;
    logLine(Level::Info, "http %s %s -> %d in %dms (%d bytes)", method, shownPath, answer.status, msSince(start),
            answer.bodyBytes);

    if (answer.status < 300) {
        if (!decode) return {};
        MaybeError err = decode(answer.body);
        if (err) return Error::plain(answerText(err->text()));
        return {};
    }
    ErrorReply reply;
    (void)json::decodeLenient(answer.body, reply);
    const Error failure = Error::plain(answerText(reply.error.empty() ? answer.statusLine : reply.error));
    if (answer.status >= 500) return Error::netErr(failure);
    return failure;
}

MaybeError api(const std::string& method, const std::string& path, const json::Value* body,
               const Decode& decode) {
    MaybeError last;
    for (int n = 0; n < kApiAttempts; ++n) {
        last = apiOnce(method, path, body, decode, accessToken());
        if (!last || !last->isNetErr()) return last;
        clock().sleep(std::chrono::seconds(2 * n + 1));
    }
    return last;
}

}  // namespace sorvel
