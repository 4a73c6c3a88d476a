// Wall boundary condition and velocity extrapolation on the global face
// grid `u`, driven by the cell flags `A`.
#pragma once

// Zeroes the four box sides and every face between a wall and a non-wall
// cell.
namespace brisel {
struct World;
}

void enforce_boundary();
void enforce_boundary(brisel::World& world);
// Copies liquid face velocities one face deep into faces inside walls.
void extrapolate_velocity();
void extrapolate_velocity(brisel::World& world);
