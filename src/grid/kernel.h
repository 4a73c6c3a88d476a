// The two radial weights. Both take the squared distance, so callers avoid
// a square root. Defined here so the neighbour loops that call them for
// every pair can inline them.
#pragma once

#include <algorithm>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// sharp_kernel's value, bit for bit, without a branch where the compiler
// would otherwise make one: for loops that weigh many pairs beyond the
// radius, whose weights come out as 0 in no pattern a branch predictor
// could follow. The two maxima are the processor's own, given their
// operands so that a NaN or an equal pair picks the same side as std::max:
// max(1e-5, r2) is "r2 > 1e-5 ? r2 : 1e-5", max(q, 0) is "0 > q ? 0 : q".
inline float sharp_kernel_flat(float r2, float h) {
#if defined(__SSE2__) || defined(_M_X64)
    const float h2 = h * h;
    const __m128d floored = _mm_max_sd(_mm_set_sd(static_cast<double>(r2)), _mm_set_sd(1e-5));
    const __m128d q = _mm_sub_sd(_mm_div_sd(_mm_set_sd(static_cast<double>(h2)), floored), _mm_set_sd(1.0));
    return static_cast<float>(_mm_cvtsd_f64(_mm_max_sd(_mm_setzero_pd(), q)));
#else
    return sharp_kernel(r2, h);
#endif
}

}  // namespace kernel
