// The answer bodies the API client decodes: every record the server sends,
// through the same decoder the client hands to apiOnce, and the failure body.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "server/api.h"
#include "server/endpoints.h"

using namespace sorvel;

namespace {

template <class T>
void decodeAs(std::string_view body) {
    T out;
    if (!into(out)(body)) fuzz::roundTrips(out);
}

// An age of 1e999 reads as infinity, which JSON cannot write back; the agent
// never writes the rules, so only finite ones are held to the round trip.
void decodeRules(std::string_view body) {
    Rules out;
    if (into(out)(body)) return;
    for (const Rule& r : out.system)
        if (!std::isfinite(r.minAgeDays)) return;
    fuzz::roundTrips(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    decodeRules(body);
    decodeAs<Plan>(body);
    decodeAs<JobReply>(body);
    decodeAs<ClientInfo>(body);
    decodeAs<PairReply>(body);

    ErrorReply reply;
    (void)json::decodeLenient(body, reply);
    (void)failureMessage(Error::plain(reply.error));
    return 0;
}
