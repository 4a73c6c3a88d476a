// The divergence target of a density correction: the pressure solve that
// makes the liquid divergence-free can as well give it any divergence, and
// a cell that holds more mass than the scene's packing is given the outflow
// that spreads it back out within a few substeps (a sparse one an inflow).
// A step that moves a particle several cells, or an impact that the
// projection resolves only within the step's time, packs particles closer
// than the projection can see (it keeps the velocity divergence-free, not
// the particles' spacing); without the target the pool keeps whatever
// density the impact left.
#include "pressure/volume.h"

#include <algorithm>
#include <cmath>

#include "sim/alloc2d.h"
#include "sim/particle.h"
#include "sim/world.h"

namespace volume {

namespace {

struct Scratch {
    int n = 0;
    float** mass = nullptr;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { free2D(mass); }
};

bool liquidOrWall(char flag) { return flag == FLUID || flag == WALL; }

}  // namespace

void cellMass(const brisel::World& w, float** mass) {
    const int n = w.grid.n;
    char** A = w.A;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) mass[i][j] = 0.0f;
    // One thread in list order: a few operations a particle, and the sums
    // come out the same on any number of threads.
    for (const _particle* q : w.particles) {
        if (q->type != FLUID) continue;
        const float X = std::min(static_cast<float>(n), std::max(0.0f, q->pos[0] * n));
        const float Y = std::min(static_cast<float>(n), std::max(0.0f, q->pos[1] * n));
        const int own_i = std::min(n - 1, static_cast<int>(X)), own_j = std::min(n - 1, static_cast<int>(Y));
        const float fx = X - 0.5f, fy = Y - 0.5f;
        const int i0 = static_cast<int>(std::floor(fx)), j0 = static_cast<int>(std::floor(fy));
        const float wx = fx - i0, wy = fy - j0;
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                const float weight = (a == 0 ? 1.0f - wx : wx) * (b == 0 ? 1.0f - wy : wy) * q->mass;
                int i = i0 + a, j = j0 + b;
                if (i < 0 || j < 0 || i >= n || j >= n || A[i][j] == WALL) {
                    i = own_i;
                    j = own_j;
                }
                mass[i][j] += weight;
            }
        }
    }
}

void addDensityTarget(brisel::World& w, double dt) {
    const int n = w.grid.n;
    Scratch& s = w.scratch.get<Scratch>();
    if (s.n != n) {
        free2D(s.mass);
        s.mass = alloc2D<float>(n);
        s.n = n;
    }
    cellMass(w, s.mass);
    char** A = w.A;
    float** d = w.d;
    const double rate = stiffness / dt;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) continue;
            const bool enclosed = i > 0 && i < n - 1 && j > 0 && j < n - 1 && liquidOrWall(A[i - 1][j]) &&
                                  liquidOrWall(A[i + 1][j]) && liquidOrWall(A[i][j - 1]) && liquidOrWall(A[i][j + 1]);
            if (!enclosed) continue;
            double error = s.mass[i][j] / static_cast<double>(rest_cell_mass) - 1.0;
            error = std::max(-largest_error, std::min(largest_error, error));
            d[i][j] = static_cast<float>(d[i][j] - rate * error);
        }
    }
}

}  // namespace volume
