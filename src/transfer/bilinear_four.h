// The packed bilinear read of the transfer back to the particles, inline
// for the particle loops that call it once a particle.
#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRISEL_MAPPER_SSE 1

namespace mapper {
namespace detail {

// The bilinear reads of both velocity components at one position, each of
// two grids: out = (a[0], b[0], a[1], b[1]) at pos, each exactly as
// interpolate() reads it. The clamps, cells and weights of both components
// are found side by side in the lanes (x and y of the x-component, then of
// the y-component), and the four reads' products and sums too, lane by
// lane the same float operations.
inline __m128 bilinearFour(const float* pos, float** a0, float** b0, float** a1, float** b1, int N) {
    const float s = static_cast<float>(N);
    // x-velocities sit half a cell up, y-velocities half a cell right.
    const __m128 at = _mm_sub_ps(_mm_mul_ps(_mm_setr_ps(pos[0], pos[1], pos[0], pos[1]), _mm_set1_ps(s)),
                                 _mm_setr_ps(0.0f, 0.5f, 0.5f, 0.0f));
    const __m128i size = _mm_setr_epi32(N + 1, N, N, N + 1);
    // std::max(0, std::min(size, v)): a NaN lands on the size.
    const __m128 X = _mm_max_ps(_mm_min_ps(at, _mm_cvtepi32_ps(size)), _mm_setzero_ps());
    const __m128i last = _mm_sub_epi32(size, _mm_set1_epi32(2));
    const __m128 past = _mm_cmpgt_ps(X, _mm_cvtepi32_ps(last));
    const __m128i truncated = _mm_cvttps_epi32(X);
    const __m128i pinned = _mm_castps_si128(past);
    const __m128i cell = _mm_or_si128(_mm_and_si128(pinned, last), _mm_andnot_si128(pinned, truncated));
    const __m128 f = _mm_sub_ps(X, _mm_cvtepi32_ps(cell));
    const __m128 g = _mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(cell, _mm_set1_epi32(1))), X);
    alignas(16) int c[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), cell);
    const int i0 = c[0], j0 = c[1], i1 = c[2], j1 = c[3];
    const float *a00 = a0[i0], *a01 = a0[i0 + 1], *b00 = b0[i0], *b01 = b0[i0 + 1];
    const float *a10 = a1[i1], *a11 = a1[i1 + 1], *b10 = b1[i1], *b11 = b1[i1 + 1];
    const __m128 q00 = _mm_setr_ps(a00[j0], b00[j0], a10[j1], b10[j1]);
    const __m128 q10 = _mm_setr_ps(a01[j0], b01[j0], a11[j1], b11[j1]);
    const __m128 q01 = _mm_setr_ps(a00[j0 + 1], b00[j0 + 1], a10[j1 + 1], b10[j1 + 1]);
    const __m128 q11 = _mm_setr_ps(a01[j0 + 1], b01[j0 + 1], a11[j1 + 1], b11[j1 + 1]);
    const __m128 gx = _mm_shuffle_ps(g, g, _MM_SHUFFLE(2, 2, 0, 0)), fx = _mm_shuffle_ps(f, f, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 gy = _mm_shuffle_ps(g, g, _MM_SHUFFLE(3, 3, 1, 1)), fy = _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(q00, gx), _mm_mul_ps(q10, fx)), gy),
                      _mm_mul_ps(_mm_add_ps(_mm_mul_ps(q01, gx), _mm_mul_ps(q11, fx)), fy));
}
}  // namespace detail
}  // namespace mapper
#endif
