// The test programs' main in the Windows build. Tests that Wine cannot
// carry out, or that stage what only a POSIX system has, are left out by
// name, each with its reason printed as a skip, so that ctest reports them
// as skipped rather than passed; they keep running in the Linux build.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/windows/wine_skips.h"

namespace {

// gtest's filter patterns: "*" any run of characters, "?" any one.
bool globMatch(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool anyMatch(std::string_view patterns, std::string_view name) {
    std::size_t at = 0;
    while (at <= patterns.size()) {
        std::size_t end = patterns.find(':', at);
        if (end == std::string_view::npos) end = patterns.size();
        if (globMatch(patterns.substr(at, end - at), name)) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listed in full, so that ctest knows every test and reports the
    // skipped ones as skipped.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    std::string filter = GTEST_FLAG_GET(filter);
    const std::size_t dash = filter.find('-');
    const std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
    std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);

    testing::UnitTest& all = *testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
            if (!anyMatch(positive.empty() ? "*" : positive, name) || (!negative.empty() && anyMatch(negative, name)))
                continue;
            for (const sorvel::test::WineSkip& skip : sorvel::test::kWineSkips) {
                if (!globMatch(skip.pattern, name)) continue;
                std::printf("[  SKIPPED ] %s: %s\n", name.c_str(), skip.reason);
                negative += (negative.empty() ? "" : ":") + name;
                break;
            }
        }
    }
    GTEST_FLAG_SET(filter, (positive.empty() ? std::string("*") : positive) + (negative.empty() ? "" : "-" + negative));
    std::fflush(stdout);
    return RUN_ALL_TESTS();
}
