// Density and smoothed position of every particle.
#include "sheet/density.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "parallel/parallel.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "bins/field_bins.h"
#include "sheet/liquid_copy.h"
#include "sheet/smooth_weight.h"

namespace {

// Kernel radius: two cells, formed as the float 2 / n (the float 0.05f at
// the default grid).
float densityRadius(int n) { return 2.0f / n; }
// How far avg_pos moves from the position toward the neighbours' mean.
// Float, so the pull term is evaluated in float and the kept share 1 - g is
// the double of the float 0.2.
constexpr float pull = 0.2f;

// The fields of a neighbour in the copied bins: the copy the shapes read
// after this pass.
constexpr int field_x = sheet::liquid_x, field_y = sheet::liquid_y, field_mass = sheet::liquid_mass;
using NeighbourBins = field_bins<3>;

struct Estimate {
    float avg_pos[2];
    float dens;
    bool moved;  // anything gathered: the previous avg_pos stays otherwise
};

// Queries of one cell walked together. Each one's three sums must run over
// its neighbours in order, one after the other, and so wait for each
// other; the sums of four queries side by side, one per lane, keep the
// adder busy instead and weigh a neighbour for all four at once.
constexpr int batch = 4;

// The sums of one query, and its estimate from them.
struct Sums {
    float W, Sx, Sy;
};
void finish(float x, float y, const Sums& s, float scale, Estimate& e) {
    e.moved = s.W != 0.0f;
    if (e.moved) {
        e.avg_pos[0] = static_cast<float>((s.Sx * pull) / s.W + x * (1.0 - pull));
        e.avg_pos[1] = static_cast<float>((s.Sy * pull) / s.W + y * (1.0 - pull));
    }
    e.dens = s.W / scale;
}

// The sums of count (1 … batch) queries of one cell, the copied items
// queries[0 … count-1], over the runs of its 3 x 3 cells, neighbour by
// neighbour in query order.
void walk(const int* queries, int count, const NeighbourBins& near, const FieldRun* runs, int run_count, float radius,
          Sums* out) {
    const float* xs = near.field(field_x);
    const float* ys = near.field(field_y);
    const float* ms = near.field(field_mass);
#ifdef BRISEL_LANES
    // Unused lanes repeat the first query; their sums are dropped. The
    // lanes take the positions from the copy, a float at a time: gathered
    // into a struct on the stack first, two floats a store, they were read
    // back as one vector load, which had to wait until both stores had
    // gone through.
    sheet::Lanes px, py;
    for (int p = 0; p < batch; ++p) {
        px[p] = xs[queries[p < count ? p : 0]];
        py[p] = ys[queries[p < count ? p : 0]];
    }
    sheet::Lanes W = {0.0f, 0.0f, 0.0f, 0.0f}, Sx = W, Sy = W;
    for (int r = 0; r < run_count; ++r)
        for (int k = runs[r].begin; k < runs[r].end; ++k) {
            const float x = xs[k], y = ys[k];
            const sheet::Lanes ox = x - px, oy = y - py;
            const sheet::Lanes w = sheet::smoothWeights(ox * ox + oy * oy, radius) * ms[k];
            W += w;
            Sx += w * x;
            Sy += w * y;
        }
    for (int p = 0; p < count; ++p) out[p] = {W[p], Sx[p], Sy[p]};
#else
    for (int p = 0; p < count; ++p) {
        const float px = xs[queries[p]], py = ys[queries[p]];
        float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
        for (int r = 0; r < run_count; ++r)
            for (int k = runs[r].begin; k < runs[r].end; ++k) {
                const float ox = xs[k] - px, oy = ys[k] - py;
                const float w = sheet::smoothWeight(ox * ox + oy * oy, radius) * ms[k];
                W += w;
                Sx += w * xs[k];
                Sy += w * ys[k];
            }
        out[p] = {W, Sx, Sy};
    }
#endif
}

}  // namespace

// Only the 3 x 3 cells around a particle are gathered although the kernel
// reaches two cells; the calibration of max_dens uses the same rule, so
// densities stay comparable with that packing.
void compute_average_position_density(brisel::World& w) {
    const sorter& bins = *w.sort;
    const int n = bins.n;
    const float scale = w.max_dens;
    const float density_radius = densityRadius(n);
    // Wall particles neither add weight nor pull: only the others are read.
    NeighbourBins& near = w.scratch.get<sheet::LiquidCopy>().bins;
    near.fill(
        bins, [](const _particle* o) { return o->type != WALL; },
        [](const _particle* o) { return std::array<float, 3>{o->pos[0], o->pos[1], o->mass}; });

    // Wall particles count as fully packed.
    std::vector<_particle*>& particles = w.particles;
    brisel::parallel_for(static_cast<int>(particles.size()), [&](int k) {
        _particle* q = particles[k];
        if (q->type == WALL) q->dens = 1.0f;
    }, brisel::light_grain);

    // The others are the copied items themselves, cell by cell: the
    // particles of one cell share their neighbours (the 3 x 3 cells around
    // it) and are walked together, which never changes an estimate. The
    // walks read only the copies, so each estimate goes into its particle
    // at once; on fine grids each thread takes a band of whole columns
    // holding about an equal share of the particles. A particle that has
    // left the cell it is binned in since the binning (never in a step,
    // which bins just before) is walked alone around the cell it is in.
    const float* xs = near.field(field_x);
    const float* ys = near.field(field_y);
    const auto estimate = [&](const int* items, int count, const FieldRun* runs, int run_count) {
        Sums sums[batch];
        walk(items, count, near, runs, run_count, density_radius, sums);
        for (int p = 0; p < count; ++p) {
            Estimate e;
            finish(xs[items[p]], ys[items[p]], sums[p], scale, e);
            _particle* q = near.record(items[p]);
            if (e.moved) {
                q->avg_pos[0] = e.avg_pos[0];
                q->avg_pos[1] = e.avg_pos[1];
            }
            q->dens = e.dens;
        }
    };
    forEachColumn(bins, [&](int i) {
        for (int j = 0; j < n; ++j) {
            const FieldRun own = near.cell(i, j);
            if (own.begin == own.end) continue;
            FieldRun runs[3];
            const int run_count = near.runs(i - 1, i + 1, j - 1, j + 1, runs);
            int items[batch];
            int count = 0;
            for (int k = own.begin; k < own.end; ++k) {
                const int qi = bins.cellIndex(xs[k]), qj = bins.cellIndex(ys[k]);
                if (qi != i || qj != j) {
                    FieldRun around[3];
                    const int around_count = near.runs(qi - 1, qi + 1, qj - 1, qj + 1, around);
                    estimate(&k, 1, around, around_count);
                    continue;
                }
                items[count] = k;
                if (++count == batch) {
                    estimate(items, count, runs, run_count);
                    count = 0;
                }
            }
            if (count > 0) estimate(items, count, runs, run_count);
        }
    });
}
