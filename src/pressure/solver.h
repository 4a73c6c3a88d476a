// Pressure projection: preconditioned (IC(0)) conjugate gradients on the
// liquid cells, single precision, with walls as solid boundaries and the free
// surface placed at sub-cell precision from the liquid values L.
#pragma once

namespace brisel {
struct World;
}

namespace solver {

// The world's pressure solve on its own grids: p on liquid cells (0
// elsewhere) from the divergence d, which is negated in place, with the
// world's sub-cell setting, solve kind and scratch memory; cg_iterations
// receives the iterations taken (the sum of both solves where liquid
// sealed off by walls is solved apart). On a sealed region d is left as
// the right-hand side solved: negated, and with its mean over the region
// taken away. Returns sqrt(sum of squared residuals over liquid cells) /
// n^2.
float solve(brisel::World& world);
// The same on the given grids of n cells per side (hand-made systems).
float solve(brisel::World& world, char** A, float** L, float** p, float** d, int n);

}  // namespace solver
