// Colour-field surface tension.
#include "surface/tension.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "sim/alloc2d.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "legacy/default_world.h"

namespace {

// A particle is at the surface when the colour gradient at it exceeds this
// (colour units per unit length); deeper inside the colour is nearly flat.
constexpr float surface_gradient = 20.0f;

// The working grids, cell-centred, n x n used (alloc2D rows of n + 1),
// indexed [i][j] with i along x. color_grad[0] and [1] are the x- and
// y-derivatives; the third slot of the block is unused.
struct ColourGrids {
    explicit ColourGrids(int n_)
        : n(n_),
          color(alloc2D<float>(n_)),
          color_grad{alloc2D<float>(n_), alloc2D<float>(n_), nullptr},
          color_div(alloc2D<float>(n_)) {}
    ColourGrids(const ColourGrids&) = delete;
    ColourGrids& operator=(const ColourGrids&) = delete;
    ~ColourGrids() {
        free2D(color);
        free2D(color_grad[0]);
        free2D(color_grad[1]);
        free2D(color_div);
    }
    int n;
    float** color;
    float** color_grad[3];
    float** color_div;
};

// Where a particle reads the cell-centred grids: the lower-left cell centre
// of its interpolation square and the fractions across it. The point is
// clamped half a cell inside the outer centres, so i0 + 1 and j0 + 1 stay in
// the grid.
struct Probe {
    int i0, j0;
    float fx, fy;
};

Probe probeAt(const float* pos, int n) {
    const double X = std::max(0.5, std::min(n - 1.5, static_cast<double>(pos[0] * n)));
    const double Y = std::max(0.5, std::min(n - 1.5, static_cast<double>(pos[1] * n)));
    const float a = static_cast<float>(X - 0.5), b = static_cast<float>(Y - 0.5);
    const int i0 = static_cast<int>(a), j0 = static_cast<int>(b);
    return {i0, j0, a - i0, b - j0};
}

float bilinear(float** G, const Probe& s) {
    const int i = s.i0, j = s.j0;
    const float fx = s.fx, fy = s.fy;
    return (G[i + 1][j + 1] * fx + G[i][j + 1] * (1 - fx)) * fy +
           (G[i + 1][j] * fx + G[i][j] * (1 - fx)) * (1 - fy);
}

// The density window, tested as each pass states it: the normal pass
// rejects densities outside it, the push admits densities inside it (the two
// differ only for a density that is not a number).
bool outsideWindow(const _particle* p, float rho_lo, float rho_hi) {
    return p->dens > rho_hi || p->dens < rho_lo;
}
bool insideWindow(const _particle* p, float rho_lo, float rho_hi) {
    return rho_lo <= p->dens && p->dens <= rho_hi;
}

}  // namespace

namespace tension {

// Cell passes visit t = 0 ... n^2 - 1 as (t mod n, t div n); each cell pass
// writes its own cell and reads only grids finished by an earlier pass, and
// each particle pass writes its own particle only.
void add_surface_tension(sorter* bins, std::vector<_particle*>& particles, float s1, float rho_lo,
                         float rho_hi, float s2) {
    add_surface_tension(brisel::defaultWorld(), bins, particles, s1, rho_lo, rho_hi, s2);
}

void add_surface_tension(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float s1,
                         float rho_lo, float rho_hi, float s2) {
    // Made on the calling thread, before any parallel pass, with the bins'
    // resolution; later calls reuse them and overwrite every cell before
    // reading.
    std::unique_ptr<ColourGrids>& kept = w.scratch.get<std::unique_ptr<ColourGrids>>();
    if (!kept || kept->n != bins->n) kept = std::make_unique<ColourGrids>(bins->n);
    ColourGrids& grids = *kept;
    const int n = grids.n;
    const float nf = static_cast<float>(n);
    const float dx = 1.0f / nf;
    float** color = grids.color;
    float** const* color_grad = grids.color_grad;
    float** color_div = grids.color_div;
    const int cells = n * n;
    const int count = static_cast<int>(particles.size());

    // Colour: every non-wall particle of the 3 x 3 cells around a cell adds
    // exp(-distance in cells) at the cell centre; nothing beyond the block.
    brisel::parallel_for(cells, [&](int t) {
        const int i = t % n, j = t / n;
        const float cx = static_cast<float>((i + 0.5) * dx), cy = static_cast<float>((j + 0.5) * dx);
        thread_local sorter::list near;
        bins->getNeigboringParticles_cell(i, j, 1, 1, near);
        float sum = 0.0f;
        for (const _particle* q : near) {
            if (q->type == WALL) continue;
            sum += std::exp(-nf * std::hypot(q->pos[0] - cx, q->pos[1] - cy));
        }
        color[i][j] = sum;
    });

    // Central differences; at the grid edges the neighbour index is clamped,
    // so the one-sided difference is still divided by two cells.
    brisel::parallel_for(cells, [&](int t) {
        const int i = t % n, j = t / n;
        const int ip = std::min(n - 1, i + 1), im = std::max(0, i - 1);
        const int jp = std::min(n - 1, j + 1), jm = std::max(0, j - 1);
        color_grad[0][i][j] = static_cast<float>((color[ip][j] - color[im][j]) / (2.0 * dx));
        color_grad[1][i][j] = static_cast<float>((color[i][jp] - color[i][jm]) / (2.0 * dx));
    });

    // Normal: the interpolated colour gradient, zero outside the density
    // window. Wall particles keep their wall normal.
    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        if (p->type == WALL) return;
        if (outsideWindow(p, rho_lo, rho_hi)) {
            p->normal[0] = p->normal[1] = 0.0f;
            return;
        }
        const Probe s = probeAt(p->pos, n);
        p->normal[0] = bilinear(color_grad[0], s);
        p->normal[1] = bilinear(color_grad[1], s);
    });

    // Five-point Laplacian with the same clamped neighbours; dx^2 in float.
    brisel::parallel_for(cells, [&](int t) {
        const int i = t % n, j = t / n;
        const int ip = std::min(n - 1, i + 1), im = std::max(0, i - 1);
        const int jp = std::min(n - 1, j + 1), jm = std::max(0, j - 1);
        color_div[i][j] =
            (color[ip][j] + color[im][j] + color[i][jp] + color[i][jm] - 4 * color[i][j]) / (dx * dx);
    });

    // Push: only particles at the surface (gradient above the threshold) with
    // at least one other liquid particle in their 3 x 3 cells move; there the
    // normal becomes a unit vector and the curvature is minus the Laplacian
    // per unit gradient. Every particle's curvature is reset first.
    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        p->curvature = 0.0f;
        if (p->type == WALL || !insideWindow(p, rho_lo, rho_hi)) return;
        thread_local sorter::list near;
        bins->getNeigboringParticles_cell(bins->cellIndex(p->pos[0]), bins->cellIndex(p->pos[1]), 1, 1,
                                          near);
        const auto liquid = std::count_if(near.begin(), near.end(),
                                          [](const _particle* q) { return q->type == FLUID; });
        if (liquid <= 1) return;
        const float g = std::hypot(p->normal[0], p->normal[1]);
        float kappa = 0.0f;
        if (g > surface_gradient) {
            p->normal[0] /= g;
            p->normal[1] /= g;
            kappa = -bilinear(color_div, probeAt(p->pos, n)) / g;
        }
        p->curvature = kappa;
        const float push = s1 * kappa * s2;
        p->vel[0] += p->normal[0] * push;
        p->vel[1] += p->normal[1] * push;
    });
}

}  // namespace tension
