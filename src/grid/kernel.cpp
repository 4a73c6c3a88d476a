#include "grid/kernel.h"

#include <algorithm>

namespace kernel {

float sharp_kernel(float r2, float h) {
    const float h2 = h * h;
    // std::max returns its first argument when r2 is NaN, i.e. the floor.
    const double floored = std::max(1e-5, static_cast<double>(r2));
    return static_cast<float>(std::max(h2 / floored - 1.0, 0.0));
}

float smooth_kernel(float r2, float h) {
    const float q = r2 / (h * h);
    // 1 - NaN is NaN and std::max(NaN, 0) keeps NaN; put the constant last
    // so a NaN distance weighs 0, the clamp's value.
    const double w = 1.0 - q;
    return static_cast<float>(w > 0.0 ? w : 0.0);
}

}  // namespace kernel
