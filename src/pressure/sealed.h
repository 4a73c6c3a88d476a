// Liquid regions sealed off by walls. The pressure of a connected liquid
// region that borders no air cell is fixed only up to a constant: no
// surface holds it at zero, walls and the box only stop the flow. Its
// matrix block is the pure Neumann Laplacian, singular with the constant
// vector as its null space, and the solves treat such a region apart:
// its right-hand side is projected to zero mean over the region (the
// flux through its closed sides is zero, so only rounding is removed),
// the iteration is kept orthogonal to the constant, and its pressure is
// given zero mean over the region.
#pragma once

#include <cstddef>
#include <vector>

namespace pressure {

// The sealed regions of one set of cell flags.
struct SealedRegions {
    int count = 0;
    // Per cell i * n + j: the region of a sealed liquid cell (0 … count - 1),
    // -1 for every other cell.
    std::vector<int> label;
    // The sealed cells (i * n + j) in row order (i ascending, j ascending),
    // and the number of cells of each region.
    std::vector<int> cells;
    std::vector<int> size;
    // Scratch of the flood fill, kept so that a steady run allocates nothing.
    std::vector<int> walk;
};

// Labels the liquid cells of the n x n flags by 4-connected region and
// keeps the regions with no AIR cell among their neighbours inside the
// grid (a neighbour across the box edge is closed, as a wall is). One walk
// over the cells and one over each region; returns `count`.
int findSealed(char** A, int n, SealedRegions& out);

// Subtracts from v, over the cells of each sealed region, the region's
// mean (summed in double in list order): v at position k of `cells` is
// value(k), and set(k, new value) stores it.
template <class Value, class Set>
void removeMeans(const SealedRegions& sealed, std::vector<double>& sums, Value&& value, Set&& set) {
    sums.assign(static_cast<std::size_t>(sealed.count), 0.0);
    const int cells = static_cast<int>(sealed.cells.size());
    for (int k = 0; k < cells; ++k) sums[sealed.label[sealed.cells[k]]] += value(k);
    for (int r = 0; r < sealed.count; ++r) sums[r] /= sealed.size[r];
    for (int k = 0; k < cells; ++k) set(k, value(k) - sums[sealed.label[sealed.cells[k]]]);
}

}  // namespace pressure
