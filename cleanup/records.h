// The clean-up records that travel on the server API: the rule set the
// server sends, and one category's totals that the agent sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"

namespace sorvel {

// One clean-up category.
struct Rule {
    std::string id;
    std::string name;
    std::string tier;
    std::vector<std::string> paths;
    double minAgeDays = 0;
    bool admin = false;
    std::string why;
    std::string method;
    std::vector<std::string> include;
    std::optional<bool> recurse;  // absent or null: sub-folders are entered

    static constexpr auto fields() {
        return std::tuple{json::field("id", &Rule::id),           json::field("name", &Rule::name),
                          json::field("tier", &Rule::tier),       json::field("paths", &Rule::paths),
                          json::field("minAgeDays", &Rule::minAgeDays), json::field("admin", &Rule::admin),
                          json::field("why", &Rule::why),         json::field("method", &Rule::method),
                          json::field("include", &Rule::include), json::field("recurse", &Rule::recurse)};
    }
};

// The whole rule set of one check.
struct Rules {
    std::string version;
    std::vector<std::string> neverTouch;
    std::vector<Rule> system;

    static constexpr auto fields() {
        return std::tuple{json::field("version", &Rules::version), json::field("neverTouch", &Rules::neverTouch),
                          json::field("system", &Rules::system)};
    }
};

// The name the user knows a category by: its rule's name, or its id where
// the rule set has no name for it.
inline std::string categoryName(const Rules& rules, std::string_view id) {
    for (const Rule& r : rules.system)
        if (r.id == id && !r.name.empty()) return r.name;
    return std::string(id);
}

// One category's result: identity and totals, never a path or a file name.
struct Item {
    std::string id;
    std::string name;
    std::string tier;
    std::int64_t bytes = 0;
    std::int64_t count = 0;
    std::string why;
    bool admin = false;

    static constexpr auto fields() {
        return std::tuple{json::field("id", &Item::id),       json::field("name", &Item::name),
                          json::field("tier", &Item::tier),   json::field("bytes", &Item::bytes),
                          json::field("count", &Item::count), json::field("why", &Item::why),
                          json::field("admin", &Item::admin)};
    }
};

}  // namespace sorvel
