// Wall boundary condition and velocity extrapolation on the global face
// grid `u`, driven by the cell flags `A`.
#pragma once

// Zeroes the four box sides and every face between a wall and a non-wall
// cell.
void enforce_boundary();
// Copies liquid face velocities one face deep into faces inside walls.
void extrapolate_velocity();
