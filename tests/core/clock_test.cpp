#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/clock.h"

namespace sorvel {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(SaturatingSub, Table) {
    struct Case {
        const char* name;
        std::int64_t a, b, want;
    };
    const std::vector<Case> cases = {
        {"ordinary", 1'800'000'000, 1'700'000'000, 100'000'000},
        {"negative result", 0, 5, -5},
        {"from a negative", -5, 5, -10},
        {"lowest from now", 1'800'000'000, kMin, kMax},
        {"highest from the lowest", kMin, kMax, kMin},
        {"lowest from the highest", kMax, kMin, kMax},
        {"lowest from itself", kMin, kMin, 0},
        {"one from the lowest", kMin, 1, kMin},
        {"minus one from the highest", kMax, -1, kMax},
        {"lowest from zero", 0, kMin, kMax},
        {"lowest from minus one, just fits", -1, kMin, kMax},
        {"highest from zero, just fits", 0, kMax, kMin + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(saturatingSub(c.a, c.b), c.want) << c.name;
}

TEST(SaturatingMul, Table) {
    struct Case {
        const char* name;
        std::int64_t a, b, want;
    };
    const std::vector<Case> cases = {
        {"ordinary", 7, 86400, 604800},
        {"zero times the lowest", 0, kMin, 0},
        {"negative", -7, 86400, -604800},
        {"the last that fits", kMax / 86400, 86400, kMax / 86400 * 86400},
        {"the first that does not", kMax / 86400 + 1, 86400, kMax},
        {"the lowest that fits", kMin / 86400, 86400, kMin / 86400 * 86400},
        {"below the lowest", kMin / 86400 - 1, 86400, kMin},
        {"highest times the highest", kMax, kMax, kMax},
        {"lowest times the lowest", kMin, kMin, kMax},
        {"lowest times minus one", kMin, -1, kMax},
        {"highest times the lowest", kMax, kMin, kMin},
        {"highest times minus one", kMax, -1, kMin + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(saturatingMul(c.a, c.b), c.want) << c.name;
}

}  // namespace
}  // namespace sorvel
