// Viscosity: an implicit (backward Euler) diffusion of the face velocities
// over the liquid, so that a large viscosity stays stable at any step.
#pragma once

namespace brisel {
struct World;
}

namespace viscosity {

// One backward-Euler step of du/dt = nu * Laplacian(u), component by
// component on the staggered faces: for every face with a liquid cell on a
// side and no wall on either, (1 - nu dt Laplacian) u_new = u_old, solved
// with Jacobi-preconditioned conjugate gradients in double. A neighbour
// face at a wall, or beyond the tank, holds the wall's velocity (0, or an
// obstacle's) and the liquid sticks to it; a neighbour face in the air
// passes no stress (its term is left out). Runs after the walls' boundary
// pass, before the pressure solve, on the world's velocity u; nu = world.viscosity.
// Returns the iterations of the slower component's solve.
int diffuse(brisel::World& world, double dt);

}  // namespace viscosity
