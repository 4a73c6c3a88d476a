// Whether a particle's position and velocity (two pairs of floats) are all
// finite, in a handful of instructions: the step's safety net asks this of
// every liquid particle in passes that already hold its record. x - x is 0
// for every finite x and NaN for an infinity or a NaN, so the four
// differences are all 0 exactly when the four values are finite.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <xmmintrin.h>
#define BRISEL_FINITE_SSE 1
#endif

namespace brisel {

inline bool finitePairs(const float a[2], const float b[2]) {
#ifdef BRISEL_FINITE_SSE
    const __m128 v = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a)),
                                  reinterpret_cast<const __m64*>(b));
    return _mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps())) == 15;
#else
    return (a[0] - a[0]) == 0.0f && (a[1] - a[1]) == 0.0f && (b[0] - b[0]) == 0.0f && (b[1] - b[1]) == 0.0f;
#endif
}

// The same of four values at hand (in registers): a pass that has just
// written them asks this instead of loading them back, as an 8-byte load
// of two floats stored one by one waits until both stores have left.
inline bool finiteValues(float a0, float a1, float b0, float b1) {
#ifdef BRISEL_FINITE_SSE
    const __m128 v = _mm_setr_ps(a0, a1, b0, b1);
    return _mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps())) == 15;
#else
    return (a0 - a0) == 0.0f && (a1 - a1) == 0.0f && (b0 - b0) == 0.0f && (b1 - b1) == 0.0f;
#endif
}

// The same question over many pairs of pairs, answered once at the end:
// the differences are summed, and a sum of zeros stays 0 while a NaN
// makes it NaN. Two operations a particle.
class FiniteSum {
public:
    void add(const float a[2], const float b[2]) {
#ifdef BRISEL_FINITE_SSE
        const __m128 v = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a)),
                                      reinterpret_cast<const __m64*>(b));
        sum_ = _mm_add_ps(sum_, _mm_sub_ps(v, v));
#else
        sum_ += ((a[0] - a[0]) + (a[1] - a[1])) + ((b[0] - b[0]) + (b[1] - b[1]));
#endif
    }
    bool finite() const {
#ifdef BRISEL_FINITE_SSE
        return _mm_movemask_ps(_mm_cmpeq_ps(sum_, _mm_setzero_ps())) == 15;
#else
        return sum_ == 0.0f;
#endif
    }

private:
#ifdef BRISEL_FINITE_SSE
    __m128 sum_ = _mm_setzero_ps();
#else
    float sum_ = 0.0f;
#endif
};

}  // namespace brisel
