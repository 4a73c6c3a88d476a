#include <limits>

#include <gtest/gtest.h>

#include "bins/kernel.h"

namespace {

TEST(SharpKernel, EdgeValues) {
    EXPECT_EQ(kernel::sharp_kernel(0.0f, 1.4f), 195998.98f);
    // 1.4^2 in float is just below 1.96, so the quotient is just below 1.
    EXPECT_EQ(kernel::sharp_kernel(1.96f, 1.4f), 0.0f);
    EXPECT_EQ(kernel::sharp_kernel(1.4f * 1.4f, 1.4f), 0.0f);
    EXPECT_EQ(kernel::sharp_kernel(5.0f, 1.4f), 0.0f);
    // Negative and NaN squared distances take the floor 1e-5.
    EXPECT_EQ(kernel::sharp_kernel(-1.0f, 1.4f), kernel::sharp_kernel(1e-5f, 1.4f));
    EXPECT_EQ(kernel::sharp_kernel(std::numeric_limits<float>::quiet_NaN(), 1.4f),
              kernel::sharp_kernel(0.0f, 1.4f));
    // Half a cell from the sample point: 1.96 / 0.25 - 1.
    EXPECT_NEAR(kernel::sharp_kernel(0.25f, 1.4f), 6.84f, 1e-5f);
}

TEST(SmoothKernel, EdgeValues) {
    EXPECT_EQ(kernel::smooth_kernel(0.0f, 0.05f), 1.0f);
    EXPECT_EQ(kernel::smooth_kernel(0.05f * 0.05f, 0.05f), 0.0f);
    EXPECT_EQ(kernel::smooth_kernel(1.0f, 0.05f), 0.0f);
    EXPECT_NEAR(kernel::smooth_kernel(0.5f * 0.05f * 0.05f, 0.05f), 0.5f, 1e-6f);
    EXPECT_GT(kernel::smooth_kernel(-0.001f, 0.05f), 1.0f);
    EXPECT_EQ(kernel::smooth_kernel(std::numeric_limits<float>::quiet_NaN(), 0.05f), 0.0f);
}

}  // namespace
