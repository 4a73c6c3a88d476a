// Density and smoothed position of every particle.
#include "sheet/density.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "core/parallel_compact.h"
#include "core/world.h"
#include "grid/sorter.h"
#include "sheet/field_bins.h"
#include "sheet/smooth_weight.h"

namespace {

// Kernel radius: two cells, formed as the float 2 / n (the float 0.05f at
// the default grid).
float densityRadius(int n) { return 2.0f / n; }
// How far avg_pos moves from the position toward the neighbours' mean.
// Float, so the pull term is evaluated in float and the kept share 1 - g is
// the double of the float 0.2.
constexpr float pull = 0.2f;

// The fields of a neighbour in the copied bins.
enum NeighbourField { field_x, field_y, field_mass };
using NeighbourBins = field_bins<3>;

// A particle to estimate: where it is and which estimate is its own.
struct Query {
    float x, y;
    int slot;
};
// The queries of one cell: the 3 x 3 cells around it are every one's
// neighbours.
struct Group {
    int begin;  // first query; the group ends where the next one begins
    int cell;   // x * n + y
};
struct Estimate {
    float avg_pos[2];
    float dens;
    bool moved;  // anything gathered: the previous avg_pos stays otherwise
};
struct DensityScratch {
    NeighbourBins near;
    std::vector<_particle*> liquid;
    std::vector<Query> pending;  // in list order
    std::vector<int> cells;      // the cell of every pending query
    std::vector<int> first;      // per cell, its first query once grouped
    std::vector<int> tally;      // per cell, its queries (grouping on threads)
    std::vector<int> range_queries, range_groups;  // per range of cells, then their prefix sums
    std::vector<Query> queries;  // grouped by cell, list order within a cell
    std::vector<Group> groups;
    std::vector<Estimate> estimates;
    std::vector<int> chunk_kept;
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
void finish(const Query& q, const Sums& s, float scale, Estimate& e) {
    e.moved = s.W != 0.0f;
    if (e.moved) {
        e.avg_pos[0] = static_cast<float>((s.Sx * pull) / s.W + q.x * (1.0 - pull));
        e.avg_pos[1] = static_cast<float>((s.Sy * pull) / s.W + q.y * (1.0 - pull));
    }
    e.dens = s.W / scale;
}

// The sums of count (1 … batch) queries of one cell over the runs of its
// 3 x 3 cells, neighbour by neighbour in query order.
void walk(const Query* queries, int count, const NeighbourBins& near, const FieldRun* runs, int run_count,
          float radius, Sums* out) {
    const float* xs = near.field(field_x);
    const float* ys = near.field(field_y);
    const float* ms = near.field(field_mass);
#ifdef BRISEL_LANES
    // Unused lanes repeat the first query; their sums are dropped.
    sheet::Lanes px, py;
    for (int p = 0; p < batch; ++p) {
        px[p] = queries[p < count ? p : 0].x;
        py[p] = queries[p < count ? p : 0].y;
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
        const float px = queries[p].x, py = queries[p].y;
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

// Sorts the pending queries by cell into scratch.queries (list order within
// a cell) and lists the groups of the non-empty cells in cell order, with a
// closing group {count, cells}. On fine grids the threads take contiguous
// ranges of cells: each reads every query's cell, counts and then places
// only those of its own range, so no two threads write the same counter or
// slot and the order is that of one thread.
void groupByCell(int cell_count, int count, DensityScratch& scratch) {
    const std::vector<int>& cells = scratch.cells;
    const std::vector<Query>& pending = scratch.pending;
    std::vector<int>& first = scratch.first;
    std::vector<Group>& groups = scratch.groups;
    std::vector<Query>& queries = scratch.queries;
    queries.resize(pending.size());
    const int ranges = std::min(cell_count, brisel::parallel_threads(count, brisel::walk_grain));
    if (ranges == 1) {
        first.assign(static_cast<std::size_t>(cell_count) + 1, 0);
        for (int k = 0; k < count; ++k) ++first[cells[k] + 1];
        groups.clear();
        for (int c = 0; c < cell_count; ++c) {
            if (first[c + 1] != 0) groups.push_back({first[c], c});
            first[c + 1] += first[c];
        }
        groups.push_back({count, cell_count});
        for (int k = 0; k < count; ++k) queries[first[cells[k]]++] = pending[k];
        return;
    }
    std::vector<int>& tally = scratch.tally;
    std::vector<int>& range_queries = scratch.range_queries;
    std::vector<int>& range_groups = scratch.range_groups;
    tally.resize(static_cast<std::size_t>(cell_count));
    first.resize(static_cast<std::size_t>(cell_count));
    range_queries.assign(static_cast<std::size_t>(ranges) + 1, 0);
    range_groups.assign(static_cast<std::size_t>(ranges) + 1, 0);
    auto rangeOf = [&](int r, int& lo, int& hi) {
        lo = static_cast<int>(static_cast<long>(cell_count) * r / ranges);
        hi = static_cast<int>(static_cast<long>(cell_count) * (r + 1) / ranges);
    };
    brisel::parallel_for(ranges, [&](int r) {
        int lo, hi;
        rangeOf(r, lo, hi);
        std::fill(tally.begin() + lo, tally.begin() + hi, 0);
        for (int k = 0; k < count; ++k)
            if (cells[k] >= lo && cells[k] < hi) ++tally[cells[k]];
        int queried = 0, grouped = 0;
        for (int c = lo; c < hi; ++c) {
            queried += tally[c];
            grouped += tally[c] != 0;
        }
        range_queries[r + 1] = queried;
        range_groups[r + 1] = grouped;
    }, 1);
    for (int r = 0; r < ranges; ++r) {
        range_queries[r + 1] += range_queries[r];
        range_groups[r + 1] += range_groups[r];
    }
    groups.resize(static_cast<std::size_t>(range_groups[ranges]) + 1);
    brisel::parallel_for(ranges, [&](int r) {
        int lo, hi;
        rangeOf(r, lo, hi);
        int at = range_queries[r], group = range_groups[r];
        for (int c = lo; c < hi; ++c) {
            if (tally[c] != 0) groups[group++] = {at, c};
            first[c] = at;
            at += tally[c];
        }
        for (int k = 0; k < count; ++k)
            if (cells[k] >= lo && cells[k] < hi) queries[first[cells[k]]++] = pending[k];
    }, 1);
    groups.back() = {count, cell_count};
}

}  // namespace

// Only the 3 x 3 cells around a particle are gathered although the kernel
// reaches two cells; the calibration of max_dens uses the same rule, so
// densities stay comparable with that packing.
void compute_average_position_density() { compute_average_position_density(brisel::defaultWorld()); }

void compute_average_position_density(brisel::World& w) {
    const sorter& bins = *w.sort;
    const int n = bins.n;
    const float scale = w.max_dens;
    const float density_radius = densityRadius(n);
    DensityScratch& scratch = w.scratch.get<DensityScratch>();
    // Wall particles neither add weight nor pull: only the others are read.
    NeighbourBins& near = scratch.near;
    near.fill(
        bins, [](const _particle* o) { return o->type != WALL; },
        [](const _particle* o) { return std::array<float, 3>{o->pos[0], o->pos[1], o->mass}; });

    // Wall particles count as fully packed; the rest are estimated in
    // parallel from compact records of their own, so the threads share the
    // walks evenly and touch no particle record: a record written by
    // another thread must travel between the processors' caches again when
    // the serial passes that follow read it. The results go into the
    // particles afterwards.
    std::vector<_particle*>& liquid = scratch.liquid;
    std::vector<Query>& pending = scratch.pending;
    std::vector<int>& cells = scratch.cells;
    // Listed chunk by chunk on the threads that copy the results back, each
    // reading the records of its own chunk of the list.
    const std::vector<_particle*>& particles = w.particles;
    liquid.resize(particles.size());
    pending.resize(particles.size());
    cells.resize(particles.size());
    const int count = brisel::parallel_compact(
        static_cast<int>(particles.size()), brisel::walk_grain, scratch.chunk_kept,
        [&](int k) {
            // Walls are settled here (the same value both times asked).
            _particle* q = particles[k];
            if (q->type != WALL) return true;
            q->dens = 1.0f;
            return false;
        },
        [&](int k, int at) {
            _particle* q = particles[k];
            pending[at] = {q->pos[0], q->pos[1], at};
            liquid[at] = q;
            cells[at] = bins.cellIndex(q->pos[0]) * n + bins.cellIndex(q->pos[1]);
        });
    liquid.resize(static_cast<std::size_t>(count));
    pending.resize(static_cast<std::size_t>(count));
    cells.resize(static_cast<std::size_t>(count));
    // Queries of one cell share their neighbours, so they are grouped by
    // cell (counting sort, list order kept within a cell); the estimate of
    // a particle does not depend on which others are walked with it.
    groupByCell(n * n, count, scratch);
    const std::vector<Group>& groups = scratch.groups;
    const std::vector<Query>& queries = scratch.queries;

    std::vector<Estimate>& estimates = scratch.estimates;
    estimates.resize(liquid.size());
    // A group is a few walks: one thread per walk_grain walks, as for a
    // loop over the particles themselves.
    brisel::parallel_for(static_cast<int>(groups.size()) - 1, [&](int g) {
        const int begin = groups[g].begin, end = groups[g + 1].begin;
        const int i = groups[g].cell / n, j = groups[g].cell % n;
        FieldRun runs[3];
        const int run_count = near.runs(i - 1, i + 1, j - 1, j + 1, runs);
        for (int b = begin; b < end; b += batch) {
            const int count = std::min(batch, end - b);
            Sums sums[batch];
            walk(queries.data() + b, count, near, runs, run_count, density_radius, sums);
            for (int p = 0; p < count; ++p) finish(queries[b + p], sums[p], scale, estimates[queries[b + p].slot]);
        }
    }, brisel::walk_grain / batch);
    brisel::parallel_for(count, [&](int k) {
        _particle* q = liquid[k];
        const Estimate& e = estimates[k];
        if (e.moved) {
            q->avg_pos[0] = e.avg_pos[0];
            q->avg_pos[1] = e.avg_pos[1];
        }
        q->dens = e.dens;
    }, brisel::walk_grain);
}
