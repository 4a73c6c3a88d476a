// Liquid classification of the cells by the mass binned in them.
#include "bins/sorter.h"

#include <algorithm>

#include "parallel/parallel.h"

namespace {


// One walk over a cell's particles: whether a wall particle is among them,
// and the mass of all of them summed in float in bin order. The liquid
// value of a wall-free cell is the threshold minus that mass, stored as
// float: negative exactly when the cell carries more than the threshold,
// 1.6 for an empty cell at x = 0.5.
struct CellContents {
    bool wall = false;
    float mass = 0.0f;
    explicit CellContents(const sorter::list& cell) {
        for (const _particle* q : cell) {
            wall = wall || q->type == WALL;
            mass += q->mass;
        }
    }
    float liquidValue(double threshold) const { return static_cast<float>(threshold - mass); }
};

}  // namespace

// Mass threshold of a liquid cell: 0.4 / x^2, the quotient in float, the
// product in double.
double sorter::liquidThreshold(float x) { return 0.4 * (1.0f / (x * x)); }

void sorter::classify(const list& bin, double threshold, char& flag, float& value) {
    const CellContents c(bin);
    if (c.wall) {
        flag = WALL;
        value = 1.0f;
        return;
    }
    value = c.liquidValue(threshold);
    flag = value < 0.0f ? FLUID : AIR;
}

// One pass over n x n cells, three times per step; parallel over columns on
// fine grids, each column writing only its own cells. A column of bins and
// of flags lies together in memory, so the walk goes down the columns.
void sorter::markWater(char** A, float x, float** L) const {
    const double threshold = liquidThreshold(x);
    // Most cells are empty, and all empty cells get the same flag.
    const float empty_value = CellContents(list()).liquidValue(threshold);
    const char empty = empty_value < 0.0f ? FLUID : AIR;
    // The column's bins, flags and size in locals: a flag is a char, which
    // may alias anything, so the compiler would read them anew after every
    // flag written.
    const auto column = [&, cells = cells, n = n](int i, float* values) {
        const list* bins = cells[i];
        char* flags = A[i];
        // The column first takes the values of an empty cell, the others
        // their own below.
        std::fill(flags, flags + n, empty);
        if (values != nullptr) std::fill(values, values + n, empty_value);
        for (int j = 0; j < n; ++j) {
            if (bins[j].empty()) continue;
            const CellContents c(bins[j]);
            const float value = c.liquidValue(threshold);
            if (c.wall)
                flags[j] = WALL;
            else
                flags[j] = value < 0.0f ? FLUID : AIR;
            if (values != nullptr) values[j] = c.wall ? 1.0f : value;
        }
    };
    if (L == nullptr)
        forEachColumn(*this, [&](int i) { column(i, nullptr); });
    else
        forEachColumn(*this, [&](int i) { column(i, L[i]); });
}

// As markWater: the threshold found once, and every empty cell given the
// value of an empty cell without a walk.
void sorter::levelsets(float** L, float x) const {
    const double threshold = liquidThreshold(x);
    const float empty = CellContents(list()).liquidValue(threshold);
    forEachColumn(*this, [&](int i) {
        for (int j = 0; j < n; ++j) {
            if (cells[i][j].empty()) {
                L[i][j] = empty;
                continue;
            }
            const CellContents c(cells[i][j]);
            L[i][j] = c.wall ? 1.0f : c.liquidValue(threshold);
        }
    });
}

float sorter::levelset(int i, int j, float x) const {
    const CellContents c(cells[i][j]);
    if (c.wall) return 1.0f;
    return c.liquidValue(liquidThreshold(x));
}
