// The client of the server's JSON API: one attempt (apiOnce) or up to three
// while the server cannot be reached (api). Every failure comes back as either
// a netErr (unreachable: no answer, or a 5xx) or a plain error (a refusal or
// a malformed answer); callers show the two differently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "platform/error.h"

namespace sorvel {

// What the user reads for every failure of the netErr kind.
inline constexpr std::string_view kUnreachableText =
    "Sorvel could not be reached. Check that this computer is online and try again.";

// The text to show for a failure: the sentence above for a netErr itself,
// otherwise the error's own text (so the server's refusals reach the user in
// its words).
std::string failureMessage(const Error& err);

// The server no longer knows this PC's token: the website unlinked it.
inline constexpr int kLinkGoneStatus = 401;
inline bool linkGone(const Error& err) { return err.refusalStatus() == kLinkGoneStatus; }

// Texts that come from an answer (the "error" member, a decoder's complaint
// quoting the body) end up in the log and in front of the user; a hostile or
// broken server must not fill either with megabytes or with bytes that are
// not text.
inline constexpr std::size_t kMaxAnswerText = 1000;
// The text as valid UTF-8, each byte outside a well-formed character replaced
// by U+FFFD, cut before kMaxAnswerText bytes are passed with "…" at the cut.
std::string answerText(std::string_view raw);

inline constexpr std::chrono::milliseconds kApiTimeout{30000};  // one attempt, redirects included
inline constexpr std::int64_t kApiMaxBody = 8388608;             // answer bytes read at most
inline constexpr int kApiAttempts = 3;

// The client's limits. Tests shorten the time-out or the cap; the program
// keeps the defaults.
struct ApiSettings {
    std::chrono::milliseconds timeout = kApiTimeout;
    std::int64_t maxBody = kApiMaxBody;
};
ApiSettings apiSettings();
void setApiSettings(const ApiSettings& settings);

// "Sorvel-Client/1.3.0 (linux)" on this build, "(windows)" on Windows.
std::string userAgent();

// The body of a failure answer: {"error": "..."}, the key in any case.
struct ErrorReply {
    std::string error;
    static constexpr auto fields() { return std::tuple{json::field("Error", &ErrorReply::error)}; }
};

// Fills a record from an answer body; empty when the caller wants nothing.
using Decode = std::function<MaybeError(std::string_view body)>;

template <json::Record T>
Decode into(T& out) {
    return [&out](std::string_view body) { return json::decode(body, out); };
}

// One attempt: method and path (appended to serverURL as they are), an
// optional body (nullptr: none), an optional decoder (empty: the answer body
// is not looked at) and the token (empty: no "Authorization").
MaybeError apiOnce(const std::string& method, const std::string& path, const json::Value* body,
                   const Decode& decode, const std::string& token);

template <json::Record T>
MaybeError apiOnce(const std::string& method, const std::string& path, const json::Value* body, T& out,
                   const std::string& token) {
    return apiOnce(method, path, body, into(out), token);
}

// Up to three attempts while the failure is a netErr, waiting 1, 3 and 5 s
// after them; the token is read afresh for every attempt.
MaybeError api(const std::string& method, const std::string& path, const json::Value* body,
               const Decode& decode);

template <json::Record T>
MaybeError api(const std::string& method, const std::string& path, const json::Value* body, T& out) {
    return api(method, path, body, into(out));
}

}  // namespace sorvel
