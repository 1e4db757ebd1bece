/*
 * Starts the real binary once and checks its version line.
 */
#include <gtest/gtest.h>
#include "tests/support/sandbox.h"
TEST(Smoke, Version) {
    sorvel::test::Sandbox sb;
    auto r = sb.run({"version"});
    EXPECT_EQ(r.out, "Sorvel 1.3.0\n");
}
