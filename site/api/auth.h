// Which PC an agent's request comes from: the access token of its
// "Authorization: Bearer" header, and nothing else (no cookies).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site::http {
struct Request;
}

namespace sorvel::site {

inline constexpr std::string_view kNotLinkedText =
    "This PC is not linked to the website. Connect it again with a new code.";

// What the request says about its sender.
struct Caller {
    bool tokenGiven = false;   // an "Authorization" header came
    std::optional<PcRow> pc;   // the linked PC of that token, when it is one
};

// A token that is malformed, unknown or of an unlinked PC gives no PC.
Result<Caller> callerOf(Store& store, const http::Request& req);

}  // namespace sorvel::site
