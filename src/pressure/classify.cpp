// Liquid classification of the cells by the mass binned in them.
#include "grid/sorter.h"

namespace {

// Liquid value of a wall-free cell: the mass threshold 0.4 / x^2 (the
// quotient in float, the product in double) minus the mass binned in the
// cell (summed in float in bin order), stored as float. Negative exactly
// when the cell carries more than the threshold; 1.6 for an empty cell at
// x = 0.5.
float liquidValue(const sorter::list& cell, float x) {
    const double threshold = 0.4 * (1.0f / (x * x));
    float mass = 0.0f;
    for (const _particle* q : cell) mass += q->mass;
    return static_cast<float>(threshold - mass);
}

bool holdsWall(const sorter::list& cell) {
    for (const _particle* q : cell)
        if (q->type == WALL) return true;
    return false;
}

}  // namespace

// Serial: a single pass over n x n cells, once or twice per step.
void sorter::markWater(char** A, float x) const {
    for (int k = 0; k < n * n; ++k) {
        const int i = k % n, j = k / n;
        const list& cell = cells[i][j];
        if (holdsWall(cell))
            A[i][j] = WALL;
        else
            A[i][j] = liquidValue(cell, x) < 0.0f ? FLUID : AIR;
    }
}

float sorter::levelset(int i, int j, float x) const {
    const list& cell = cells[i][j];
    if (holdsWall(cell)) return 1.0f;
    return liquidValue(cell, x);
}
