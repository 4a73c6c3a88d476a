// Anisotropic particle shapes: round for particles deep in the liquid,
// fitted to the principal axes of the neighbours elsewhere. The ratio of the
// two spreads is the thinness measure of seeding and collapse.
#pragma once

#include <vector>

#include "sim/particle.h"

class sorter;
namespace brisel {
struct World;
}

// Round shape of scale and half-width s around pos.
_OBB isotropicOBB(const float* pos, float s);
// Weighted principal axes of the neighbours (smooth kernel of radius r,
// relative to centre for the mean and to the mean for the covariance). The
// list must not be empty. A neighbourhood whose spread cannot be decomposed
// (a non-finite position among the neighbours) gets the shape of a particle
// without neighbours: identity axes, scale 0, ratio 0, half-extents 0.01 r
// around centre.
_OBB buildOBB(const std::vector<_particle*>& neighbours, const float* centre, float r);
// buildOBB over the liquid particles strictly within r of p among the 5 x 5
// cells of the bins around p's cell.
_OBB buildNearbyOBB(sorter* bins, _particle* p, float r);

namespace sheet {

// Gives every particle its shape for this step (parallel), with the
// scratch memory of one world.
void buildOBB(brisel::World& world, sorter* bins, std::vector<_particle*>& particles);
// The shapes of the world's particles from its bins, right after
// compute_average_position_density: they read the copy of the liquid that
// it made (nothing may move or re-bin a particle in between).
void buildOBB(brisel::World& world);

}  // namespace sheet
