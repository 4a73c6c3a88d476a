// The smooth kernel in the forms in which the neighbour loops of the sheet
// passes compute it for several pairs with one instruction.
#pragma once

#include <cstdint>
#include <cstring>

namespace sheet {

// kernel::smooth_kernel(r2, h), the same bits for every input. There the
// difference 1 - q is taken in double and the clamped double rounded to
// float; since a double holds more than twice the digits of a float, that
// is the float difference 1 - q rounded once, and it is positive exactly
// when q < 1 (a NaN quotient fails both tests and weighs +0). The clamp is
// a bit mask rather than a choice: the compiler keeps a comparison inside a
// loop as a branch, and so works on one pair at a time, as long as
// floating-point exceptions count as observable (the default).
inline float smoothWeight(float r2, float h) {
    const float q = r2 / (h * h);
    const float w = 1.0f - q;
    std::uint32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    bits &= 0u - static_cast<std::uint32_t>(q < 1.0f);
    float kept;
    std::memcpy(&kept, &bits, sizeof kept);
    return kept;
}

#if defined(__GNUC__)
// Four floats worked on together (GCC and Clang vector types: the
// arithmetic is per lane, with the same rounding as on single floats).
#define BRISEL_LANES 1
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));

// smoothWeight in every lane.
inline Lanes smoothWeights(Lanes r2, float h) {
    const Lanes q = r2 / (h * h);
    const Lanes w = 1.0f - q;
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(w) & (q < 1.0f));
}
#endif

}  // namespace sheet
