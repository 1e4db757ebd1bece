// What every handler of the website shares: the store, and the release
// that agents may update to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// The program file that agents download, as published at start.
struct Release {
    std::string file;     // empty: nothing published
    std::string version;  // dotted numbers, such as 1.4.0
    std::string sha256;   // 64 lower-case hex digits of the file
    std::int64_t size = 0;
    // The bytes read at start: what is served is what the digest is of,
    // whatever happens to the file later.
    std::shared_ptr<const std::string> bytes;

    bool published() const { return !file.empty(); }
};

// Reads the file once for its digest and size. The version must be dotted
// numbers, so agents can compare it with their own.
Result<Release> loadRelease(const std::string& file, const std::string& version);

// The status of an answer to a failure of the site itself: 503 when its
// database fails (cannot be reached, a full disk: the agent tries again at
// its next check), 500 for any other.
inline int failureStatus(const Error& e) { return e.isNetErr() ? 503 : 500; }

// What a browser or an agent is told of such a failure, in the site's own
// words: the database's own words name its files and tables, so they go to
// the log only.
inline constexpr std::string_view kStoreFailedText =
    "The website cannot save or show its data right now. Try again later.";
inline constexpr std::string_view kFailedText = "The website could not do that. Try again later.";
inline std::string_view failureText(const Error& e) { return e.isNetErr() ? kStoreFailedText : kFailedText; }
// The details, on standard error beside the request log.
void logFailure(const Error& e);

struct Site {
    Store& store;
    Release release;
    bool https = false;  // cookies are then marked Secure
};

}  // namespace sorvel::site
