// Pressure projection for fine grids: conjugate gradients preconditioned
// with one multigrid V-cycle, in double precision. It solves the system of
// solver::solve (the same matrix: walls and box edges closed, air
// neighbours as ghost pressures from the liquid values, or as 0 without the
// sub-cell rule) to the same residual bound, but its iteration count stays
// about the same as the grid grows, and every pass of it is a parallel loop.
#pragma once

#include <vector>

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

// Cuts rows 0 … n - 1 of a level (n = row_cells.size(), row i holding
// row_cells[i] cells of the system) into `bands` bands of about equal
// numbers of cells for the threads: band b is rows starts[b] … starts[b + 1]
// - 1, starts[0] = 0 and starts[bands] = n; a band may be empty. Every band
// but an empty last one starts at an even row, so that band b's rows of the
// next coarser level are coarseRow(starts[b]) … coarseRow(starts[b + 1]) - 1,
// and those too go to every band exactly once.
void rowBands(const std::vector<int>& row_cells, int bands, std::vector<int>& starts);
inline int coarseRow(int fine_row) { return (fine_row + 1) / 2; }

}  // namespace multigrid
