// Pressure projection for fine grids: conjugate gradients preconditioned
// with one multigrid V-cycle, in double precision. It solves the system of
// solver::solve (the same matrix: walls and box edges closed, air
// neighbours as ghost pressures from the liquid values, or as 0 without the
// sub-cell rule) to the same residual bound, but its iteration count stays
// about the same as the grid grows, and every pass of it is a parallel loop.
#pragma once

namespace brisel {
struct World;
}

namespace multigrid {

// Solves for p on liquid cells (0 elsewhere) with the world's sub-cell
// setting and scratch; negates d in place and sets the world's
// cg_iterations, as solver::solve does. Returns sqrt(sum of squared
// residuals over liquid cells) / n^2.
float solve(brisel::World& world, char** A, float** L, float** p, float** d, int n);

// Levels of the cycle for a grid of n cells per side: n, ceil(n / 2), …
// down to 2 cells per side or fewer.
int levels(int n);

}  // namespace multigrid
