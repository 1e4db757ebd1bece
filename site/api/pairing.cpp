/*
 * Trades a typed connection code for a new access token, spending one of the address's tries
 * before the code is looked up. The size checks come first and cost no try; a try is handed back
 * when the code links a PC or the site itself fails. The store is given the code and the token
 * only as digests, so the plain token leaves here only in the answer.
 */
#include "site/api/pairing.h"

#include <fmt/format.h>

#include "site/secrets.h"
#include "site/site.h"

namespace sorvel::site {
namespace {

constexpr const char* kUnknownCode = "That code is not known.";
constexpr const char* kExpiredCode = "That code has expired. Get a new one on the website.";
constexpr const char* kUsedCode = "That code has already been used. Get a new one on the website.";
constexpr const char* kTooManyWrong = "Too many wrong codes from this address. Wait a minute and try again.";

PairOutcome refused(int status, std::string text) { return {status, std::move(text), {}}; }

PairOutcome failed(const Error& e) {
    logFailure(e);
    return refused(failureStatus(e), std::string(failureText(e)));
}

}  // namespace

PairOutcome pairPc(Store& store, TryLimit& wrongCodes, const PairBody& body, const std::string& address,
                   std::int64_t now) {
    if (body.name.size() > kMaxNameBytes)
        return refused(400, fmt::format("The computer's name is longer than {} bytes.", kMaxNameBytes));
    if (body.client.version.size() > kMaxShortTextBytes)
        return refused(400, fmt::format("The client version is longer than {} bytes.", kMaxShortTextBytes));
    const std::string key = clientKey(address);
    // Taken before the lookup rather than counted after it, so a request over the limit learns
    // nothing about its code.
    auto taken = wrongCodes.take(key, now);
    if (!taken) return failed(taken.error());
    if (!*taken) return refused(429, kTooManyWrong);

    auto token = newAccessToken();
    // No code has been tried yet, so the try goes back.
    if (!token) {
        (void)wrongCodes.refund(key);
        return failed(token.error());
    }
    auto claim = store.claimCode(digestOf(cleanCode(body.code)), now, body.name, body.client.version,
                                 digestOf(*token));
    if (!claim || claim->outcome == ClaimOutcome::Linked) {
        // A refund that fails leaves one try counted too many: the limit's side.
        (void)wrongCodes.refund(key);
    }
    if (!claim) return failed(claim.error());
    // Unknown, expired and used codes keep their try spent; only these count as wrong.
    switch (claim->outcome) {
    case ClaimOutcome::Linked: return {200, {}, *token};
    case ClaimOutcome::Unknown: return refused(404, kUnknownCode);
    case ClaimOutcome::Expired: return refused(410, kExpiredCode);
    case ClaimOutcome::Used: return refused(409, kUsedCode);
    }
    return refused(500, kUnknownCode);
}

}  // namespace sorvel::site
