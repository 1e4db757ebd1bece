// What the whole-loop tests read off the real site: its PCs as the console
// lists them, and a value out of a page or a header.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/json_record.h"
#include "tests/site/site_process.h"

namespace sorvel::test {

inline json::Value pcsOf(const std::string& data) {
    auto r = siteCommand(data, {"pcs"});
    auto v = json::parse(r.out);
    EXPECT_TRUE(v) << r.out << r.err;
    return v ? *v : json::Value::array();
}

// The first group of the pattern's first match; empty when none.
inline std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

}  // namespace sorvel::test
