// Pressure projection: preconditioned (IC(0)) conjugate gradients on the
// liquid cells, single precision, with walls as solid boundaries and the free
// surface placed at sub-cell precision from the liquid values L.
#pragma once

namespace brisel {
struct World;
}

namespace solver {

// 1: air neighbours of a liquid cell enter through the ghost-fluid rule;
// 0: an air neighbour counts as pressure 0 at its centre.
void setSubcell(int value);
// Solves for p on liquid cells (0 elsewhere); negates d in place. Returns
// sqrt(sum of squared residuals over liquid cells) / n^2.
float solve(char** A, float** L, float** p, float** d, int n);
// The same with one world's sub-cell setting and scratch memory; its
// cg_iterations receives the iterations taken.
float solve(brisel::World& world, char** A, float** L, float** p, float** d, int n);
// Iterations of the last solve's conjugate-gradient loop.
int lastIterations();

}  // namespace solver
