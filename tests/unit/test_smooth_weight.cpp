#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "bins/kernel.h"
#include "sheet/smooth_weight.h"
#include "legacy/default_world.h"

namespace {

std::uint32_t bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
float fromBits(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The radii of the passes (two cells of the default and a finer grid, the
// seeding candidates' radius) and one far from them.
const float radii[] = {2.0f / 40, 2.0f / 128, 1.5f / 40, 1.4f};

// Squared distances around the edges: zero of both signs, the radius and
// its neighbours, a quotient just below 1 (the last positive weight), tiny,
// subnormal, huge, negative and non-finite values, and every 65521st bit
// pattern of the whole float range.
std::vector<float> squaredDistances(float h) {
    const float inf = std::numeric_limits<float>::infinity();
    const float h2 = h * h;
    std::vector<float> r2 = {0.0f,
                             -0.0f,
                             h2,
                             std::nextafter(h2, 0.0f),
                             std::nextafter(h2, inf),
                             h2 * std::nextafter(1.0f, 0.0f),
                             1e-30f,
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::max(),
                             -h2,
                             inf,
                             -inf,
                             std::numeric_limits<float>::quiet_NaN()};
    for (std::uint64_t b = 0; b <= 0xffffffffu; b += 65521) r2.push_back(fromBits(static_cast<std::uint32_t>(b)));
    return r2;
}

// The weight of the neighbour loops must be the kernel's, bit for bit:
// the density and the shapes are compared exactly with runs made with the
// kernel itself.
TEST(SmoothWeight, SameBitsAsTheKernelForEveryInput) {
    for (float h : radii) {
        SCOPED_TRACE(h);
        int differing = 0;
        for (float r2 : squaredDistances(h))
            if (bitsOf(sheet::smoothWeight(r2, h)) != bitsOf(kernel::smooth_kernel(r2, h))) {
                if (++differing <= 5) ADD_FAILURE() << "r2 = " << r2 << " (bits " << bitsOf(r2) << ")";
            }
        EXPECT_EQ(differing, 0);
    }
}

#ifdef BRISEL_LANES
TEST(SmoothWeight, EveryLaneSameBitsAsTheKernel) {
    for (float h : radii) {
        SCOPED_TRACE(h);
        const std::vector<float> r2 = squaredDistances(h);
        int differing = 0;
        for (std::size_t k = 0; k + 4 <= r2.size(); k += 4) {
            const sheet::Lanes in = {r2[k], r2[k + 1], r2[k + 2], r2[k + 3]};
            const sheet::Lanes out = sheet::smoothWeights(in, h);
            for (int lane = 0; lane < 4; ++lane)
                if (bitsOf(out[lane]) != bitsOf(kernel::smooth_kernel(r2[k + lane], h))) {
                    if (++differing <= 5) ADD_FAILURE() << "r2 = " << r2[k + lane] << " in lane " << lane;
                }
        }
        EXPECT_EQ(differing, 0);
    }
}
#endif

}  // namespace
