// A smoothed-particle-hydrodynamics velocity update for the liquid particles:
// kernel density from the neighbours, a pressure from the excess over the
// rest density, pressure and viscosity forces summed over the neighbours and
// added to the velocity. Particles are not moved. Nothing in the frame step
// calls it.
#pragma once

#include <vector>

#include "sim/particle.h"

class sorter;

// A plain pair of floats: offsets and kernel gradients.
struct _Vector2 {
    float x = 0.0f;
    float y = 0.0f;
};

namespace SPH2D {

// One update of every liquid particle with kernel radius h and time step dt.
// The first call of the run also measures the rest densities of the liquid
// particles that exist then; particles created later keep a rest density of
// 0. The bins must hold the current positions.
void solve_SPH(sorter* bins, std::vector<_particle*>& particles, float h, float dt);

// The kernels and the density sum behind solve_SPH. Each kernel's
// normalisation is fixed by the radius of its first evaluation in the run
// and reused for every later radius.
namespace detail {

// Poly6 weight of a squared distance r2: k_poly (h^2 - r2)^3, 0 beyond h.
float Wpoly6(float r2, float h);
// Viscosity weight of a distance r: k_F_visco (h - r), 0 beyond h.
float Wlaplacian(float r, float h);
// Spiky gradient at offset r (from the neighbour to the particle); (0, 0)
// beyond h and for a zero offset, which has no direction.
_Vector2 WgradPressure(_Vector2 r, float h);
// Kernel density at p over the 3 x 3 cells around it; p's own weight is
// counted twice (the base value and the sum both include it).
float computeDensity(const sorter* bins, const _particle* p, float h);

}  // namespace detail

}  // namespace SPH2D
