// Wall boundary condition and velocity extrapolation on a world's face
// grid `u`, driven by its cell flags `A`.
#pragma once

namespace brisel {
struct World;
}

// Zeroes the four box sides and every face between a wall and a non-wall
// cell.
void enforce_boundary(brisel::World& world);
// Copies liquid face velocities one face deep into faces inside walls.
void extrapolate_velocity(brisel::World& world);
