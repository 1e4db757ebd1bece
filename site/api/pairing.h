// Pairing: a connection code becomes an access token, with a limit on
// wrong tries per client address so that codes cannot be guessed in a loop
// (kept in the store, so that every site process counts them together).
#pragma once

#include <cstdint>
#include <string>

#include "site/api/bodies.h"
#include "site/store/store.h"
#include "site/try_limit.h"

namespace sorvel::site {

struct PairOutcome {
    int status = 200;
    std::string error;  // when status is not 200
    std::string token;  // when it is
};

// Links a new PC when the code is right, or says why not.
PairOutcome pairPc(Store& store, TryLimit& wrongCodes, const PairBody& body, const std::string& address,
                   std::int64_t now);

}  // namespace sorvel::site
