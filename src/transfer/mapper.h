// Velocity transfer between the particles and the staggered face grid.
// u[0][i][j] is the x-velocity at (i, j + 0.5) in cell units (i = 0 … N,
// j = 0 … N-1); u[1][i][j] the y-velocity at (i + 0.5, j) (i = 0 … N-1,
// j = 0 … N).
#pragma once

#include <vector>

#include "sim/particle.h"
#include "transfer/bilinear_four.h"

class sorter;
namespace brisel {
struct World;
}

// Bilinear read of samples q[a][b] at (x, y), clamped to [0, w] x [0, h];
// between the last sample index and w it extrapolates from the last two.
float linear(float** q, float x, float y, int w, int h);

namespace mapper {

// Interpolated grid velocity at `pos` (domain units) into `out`.
void fetchVelocity(float* pos, float* out, float*** u, int N);
// fetchVelocity on two grid pairs at one position, into from_a and from_b:
// the same values, the interpolation weights worked out once. Inline where
// the reads are packed: the particle loop that calls it runs it a few
// hundred times a step at grid 40.
#ifdef BRISEL_MAPPER_SSE
inline void fetchVelocities(const float* pos, float*** a, float*** b, int N, float* from_a, float* from_b) {
    // Lanes a x, b x, a y, b y, each grid's pair stored in one 8-byte
    // store: the caller reads a pair with one 8-byte load, which a store of
    // each float alone would make wait until both stores have left.
    const __m128 read = detail::bilinearFour(pos, a[0], b[0], a[1], b[1], N);
    const __m128 pairs = _mm_shuffle_ps(read, read, _MM_SHUFFLE(3, 1, 2, 0));  // a x, a y, b x, b y
    _mm_storel_pi(reinterpret_cast<__m64*>(from_a), pairs);
    _mm_storeh_pi(reinterpret_cast<__m64*>(from_b), pairs);
}
#else
void fetchVelocities(const float* pos, float*** a, float*** b, int N, float* from_a, float* from_b);
#endif
// vel = grid velocity at pos, for every particle of any type (parallel).
void mapG2P(std::vector<_particle*>& particles, float*** u, int N);
// Every face value from the liquid particles in the bins (sorted by pos)
// with the sharp kernel of radius 1.4 cells, weighted by mass (parallel).
// The particles are taken from the bins; the list's length only sets how
// many threads share the work.
// With the scratch memory of one world.
void mapP2G(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float*** u, int N);
// The transfer of the world's liquid from its bins onto its face grid u.
void mapP2G(brisel::World& world);
// mapP2G(world), which walks every bin of world.sort: on the way it also
// gives every cell its flag in A as sorter::markWater does and its liquid
// value in L as sorter::levelsets does, both at x, and returns true; false
// where it did not (a particle with a non-finite mass or velocity: then the
// faces are made the long way and the caller classifies the cells).
bool mapP2GAndClassify(brisel::World& world, char** A, float** L, float x);
#ifndef BRISEL_WINDOWS_VARIANT
// Two-stage velocity estimate; nothing in the step uses it.
void fetchVelocity_RK2(char** A, float* pos, float* out, float*** u, int N, float dt);
#endif

}  // namespace mapper
