// Spatial bins: a uniform grid of cells over the unit square, each holding
// the particles whose binned coordinate falls into it. Every neighbour
// search goes through here. The bins hold non-owning pointers that are valid
// until the next pass that creates or deletes particles; such passes re-bin
// before the next query.
#pragma once

#include <vector>

#include "core/particle.h"

class sorter {
public:
    using list = std::vector<_particle*>;

    explicit sorter(int n);

    // Replaces the contents of every bin. mode 0 bins by `pos`, any other
    // mode by `avg_pos`. Bins keep their capacity, so re-binning a steady
    // population does not allocate.
    void sort(const std::vector<_particle*>& particles, int mode);

    // Particles of the (2w+1) x (2h+1) cells centred on cell (i, j), cells
    // outside the grid skipped; x ascending (outer), y ascending (inner),
    // bin order within a cell. The first form fills a buffer the caller owns
    // (cleared first), so hot loops query without allocating.
    void getNeigboringParticles_cell(int i, int j, int w, int h, list& out) const;
    list getNeigboringParticles_cell(int i, int j, int w, int h) const;

    // Same with half-open ranges: the 2w x 2h cells around grid node (i, j),
    // i.e. cells i-w … i+w-1 and j-h … j+h-1.
    void getNeigboringParticles_wall(int i, int j, int w, int h, list& out) const;
    list getNeigboringParticles_wall(int i, int j, int w, int h) const;

    // Fills all n x n flags of A from the bins: WALL where a wall particle
    // is binned, FLUID where the binned mass exceeds 0.4 / x^2, AIR elsewhere.
    void markWater(char** A, float x) const;
    // Liquid value of cell (i, j): 1.0 with a wall particle, otherwise
    // 0.4 / x^2 minus the binned mass (negative exactly in FLUID cells).
    float levelset(int i, int j, float x) const;

    // Bin index along one axis of a coordinate: the product in float, the
    // clamp to [0, n-1] in double, then truncated. NaN lands in cell n-1.
    int cellIndex(float coord) const;

    list** cells;
    int n;
};
