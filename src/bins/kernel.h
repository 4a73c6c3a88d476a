// The two radial weights. Both take the squared distance, so callers avoid
// a square root. Defined here so the neighbour loops that call them for
// every pair can inline them.
#pragma once

#include <algorithm>

namespace kernel {

// max(h^2 / max(r2, 1e-5) - 1, 0): steep and nearly singular at zero, with
// the floor 1e-5 bounding the weight of a particle on the sample point
// (195998.98 for h = 1.4). h^2 in float, the rest in double. std::max
// returns its first argument when r2 is NaN, i.e. the floor.
inline float sharp_kernel(float r2, float h) {
    const float h2 = h * h;
    const double floored = std::max(1e-5, static_cast<double>(r2));
    return static_cast<float>(std::max(h2 / floored - 1.0, 0.0));
}

// max(1 - r2 / h^2, 0): 1 at zero, falling linearly in r2. The quotient in
// float, the rest in double; a NaN distance weighs 0, the clamp's value.
inline float smooth_kernel(float r2, float h) {
    const float q = r2 / (h * h);
    const double w = 1.0 - q;
    return static_cast<float>(w > 0.0 ? w : 0.0);
}

}  // namespace kernel
