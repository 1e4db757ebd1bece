#include "site/api/auth.h"


#include "core/json_record.h"
#include "site/http/message.h"
#include "site/secrets.h"

namespace sorvel::site {
namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

Result<Caller> callerOf(Store& store, const http::Request& req) {
    Caller caller;
    if (!req.has_header("Authorization")) return caller;
    caller.tokenGiven = true;
    const std::string value = req.get_header_value("Authorization");
    // The scheme's name is matched in any letter case, as HTTP has it.
    if (value.size() <= kBearer.size() || !json::keyMatches(kBearer, std::string_view(value).substr(0, kBearer.size())))
        return caller;
    auto pc = store.pcByToken(digestOf(std::string_view(value).substr(kBearer.size())));
    if (!pc) return pc.error();
    caller.pc = std::move(*pc);
    return caller;
}

}  // namespace sorvel::site
