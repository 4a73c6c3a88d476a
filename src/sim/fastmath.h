// Length of a float vector, as the standard library's hypotf computes it on
// glibc (the squares and their sum in double, one rounding to float) but
// inlined: the neighbour loops call it for every pair. Non-finite inputs
// take the library path, which defines hypot(inf, NaN) = inf.
#pragma once

#include <cmath>

namespace brisel {

inline float length(float x, float y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::hypot(x, y);
    return static_cast<float>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y));
}

}  // namespace brisel
