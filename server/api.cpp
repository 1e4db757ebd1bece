/*
 * Sends JSON requests to the server and sorts the outcomes into success, a netErr that is worth
 * another try, and errors that are final. api repeats apiOnce, which builds a request from the
 * current settings, checks it, sends it and judges the status. Error text taken from an answer
 * goes through answerText before it is returned. The settings are the only state kept here, shared
 * under a lock.
 */
#include "server/api.h"

#include <mutex>

#include "core/clock.h"
#include "core/connection.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/version.h"
#include "platform/platform.h"

namespace sorvel {

std::string answerText(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const utf8::Rune r = utf8::decode(raw.substr(i));
        const bool valid = r.value < utf8::kInvalidBase;
        std::string_view piece = valid ? raw.substr(i, r.length) : std::string_view("\xEF\xBF\xBD");
        // Checked before the piece is added, so no character is split: with 999 bytes held, a
        // two-byte character would make 1001, and the mark is added instead. The mark comes on top
        // of the limit, so a result can reach 1003 bytes.
        if (out.size() + piece.size() > kMaxAnswerText) {
            out += "\xE2\x80\xA6";  // …
            break;
        }
        out += piece;
        i += r.length;
    }
    return out;
}

namespace {

struct Settings {
    std::mutex lock;
    ApiSettings value;
};

Settings& settings() {
    static auto* s = new Settings;  // never destroyed: report tasks may outlive main
    return *s;
}

// Measured on the wall clock, which can be set back during a request; a negative span is shown as
// 0.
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
    // One copy for the whole attempt: a setApiSettings meanwhile affects the next attempt, not
    // this one.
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

    // For the log only, as the path may hold a job id from the server; the request keeps the path
    // as given.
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
        // A body that does not decode gives a plain error, not a netErr: the server did answer, so
        // api does not ask again.
        MaybeError err = decode(answer.body);
        if (err) return Error::plain(answerText(err->text()));
        return {};
    }
    ErrorReply reply;
    (void)json::decodeLenient(answer.body, reply);
    // When the body yields no error text, the status line stands in. A 404 with {"error":"no such
    // job"} becomes a refusal with that text; a 503 becomes a netErr and is retried.
    const std::string text = answerText(reply.error.empty() ? answer.statusLine : reply.error);
    if (answer.status >= 500) return Error::netErr(Error::plain(text));
    return Error::refused(answer.status, text);
}

// Success and final errors return at once. With the default limits an unreachable server can hold
// the caller for about 3 × 30 s of attempts plus 1 + 3 + 5 s of waiting, 99 s in all. A POST whose
// answer was lost is sent again with the same body.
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
