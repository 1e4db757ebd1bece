// The rule set of the benchmarks: one category of tier "safe" over one folder.
#pragma once

#include <string>

#include "cleanup/records.h"

namespace sorvel::bench {

inline Rules oneCategory(const std::string& root) {
    Rule r;
    r.id = "bench";
    r.name = "Bench";
    r.tier = "safe";
    r.paths = {root};
    Rules rules;
    rules.system = {r};
    return rules;
}

}  // namespace sorvel::bench
