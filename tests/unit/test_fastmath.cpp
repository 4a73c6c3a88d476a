#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "sim/fastmath.h"
#include "legacy/default_world.h"

namespace {

// The inlined length must give exactly what the library's hypotf gives for
// the distances the neighbour loops measure, so that inlining it changes no
// result.
TEST(Length, MatchesTheLibraryHypotOnDistancesOfTheUnitSquare) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    std::uniform_real_distribution<float> tiny(-1e-6f, 1e-6f);
    for (int k = 0; k < 200000; ++k) {
        const float x = k % 2 ? coord(gen) : tiny(gen), y = coord(gen);
        ASSERT_EQ(brisel::length(x, y), std::hypot(x, y)) << x << ", " << y;
    }
}

TEST(Length, EdgeValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(brisel::length(0.0f, 0.0f), 0.0f);
    EXPECT_EQ(brisel::length(3.0f, -4.0f), 5.0f);
    EXPECT_EQ(brisel::length(1e30f, 1e30f), std::hypot(1e30f, 1e30f));  // no overflow in double
    EXPECT_EQ(brisel::length(inf, nan), inf);
    EXPECT_TRUE(std::isnan(brisel::length(nan, 1.0f)));
}

}  // namespace
