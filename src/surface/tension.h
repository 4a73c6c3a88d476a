// Colour-field surface tension: a smoothed liquid indicator on the cell
// grid, its gradient as the surface normal and its Laplacian as the
// curvature, pushing particles near the surface along the normal. The frame
// step calls it with the scene's surface tension (physics.surface_tension,
// --surface-tension) when that is above 0.
#pragma once

#include <vector>

#include "sim/particle.h"

class sorter;
namespace brisel {
struct World;
}

namespace tension {

// One velocity update of the liquid particles by s1 * curvature * s2 along
// the unit normal, for particles at the surface (colour gradient above 20)
// whose density lies in [rho_lo, rho_hi] and that have another liquid
// particle in their 3 x 3 cells. Writes `normal` of the liquid particles
// (0 outside the density window, the raw gradient where nothing is pushed)
// and `curvature` of every particle (0 where nothing is pushed). The working grids are
// sized by the bins of the first call and kept for the run, so every call
// must pass bins of that resolution (the global 40-cell bins).
void add_surface_tension(sorter* bins, std::vector<_particle*>& particles, float s1, float rho_lo,
                         float rho_hi, float s2);
// The same with the colour grids kept by one world.
void add_surface_tension(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float s1,
                         float rho_lo, float rho_hi, float s2);

}  // namespace tension
