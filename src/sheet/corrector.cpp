// Spring-like position correction with velocity resampling.
#include "sheet/corrector.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define BRISEL_CORRECTOR_SSE2 1
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "sim/fastmath.h"
#include "sim/finite.h"
#include "parallel/parallel.h"
#include "parallel/parallel_compact.h"
#include "sim/world.h"
#include "bins/kernel.h"
#include "bins/sorter.h"
#include "sheet/lane_table.h"

namespace {

// Spring stiffness per unit of neighbour mass.
constexpr float stiffness = 50.0f;
// Below this fraction of re two particles count as coincident: the spring
// direction is meaningless there, so a random offset or the wall normal
// separates them instead.
constexpr double coincident_fraction = 0.1;
// Largest random offset per axis, as a fraction of re, applied over dt,
// and the number of equal steps from 0 to it on either side.
constexpr double jitter_fraction = 0.01;
constexpr int jitter_steps = 50;
// Push off a wall particle along its normal, as a fraction of re over dt.
constexpr double wall_push_fraction = 0.05;

// What pass 1 reads of a neighbour, liquid or wall, once it is in reach.
struct Neighbour {
    float mass, nx, ny;
    signed char type;
};

// What resampling reads of a liquid neighbour in reach.
struct Liquid {
    float mass, vx, vy;
};

// Which of the four neighbours at xs[0..3], ys[0..3] pass !(r2 >= limit)
// for a liquid particle at (px, py), with the offsets, their squares and r2
// in float, as bits 0 … 3 of a lane mask (bits without SSE2). The vector
// form is the same IEEE operations lane by lane, so it is exactly the test
// of pass 2, whose r2 is that float; for pass 1, whose r2 is in double, a
// widened limit makes it a superset of the neighbours in reach (see
// correct()).
#ifdef BRISEL_CORRECTOR_SSE2
using LaneMask = __m128;
#else
using LaneMask = unsigned;
#endif

struct WithinReach {
    float px, py;
    float limit;

    LaneMask operator()(const float* xs, const float* ys) const {
#ifdef BRISEL_CORRECTOR_SSE2
        const __m128 ex = _mm_sub_ps(_mm_set1_ps(px), _mm_loadu_ps(xs));
        const __m128 ey = _mm_sub_ps(_mm_set1_ps(py), _mm_loadu_ps(ys));
        const __m128 r2 = _mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey));
        return _mm_cmpnge_ps(r2, _mm_set1_ps(limit));
#else
        unsigned bits = 0;
        for (int l = 0; l < 4; ++l) {
            const float ex = px - xs[l], ey = py - ys[l];
            bits |= static_cast<unsigned>(!(ex * ex + ey * ey >= limit)) << l;
        }
        return bits;
#endif
    }
};

// Every neighbour: while a copied value is not finite nothing is left out.
struct AnyDistance {
    LaneMask operator()(const float*, const float*) const {
#ifdef BRISEL_CORRECTOR_SSE2
        return _mm_castsi128_ps(_mm_set1_epi32(-1));
#else
        return 15u;
#endif
    }
};

using sheet::lane_table;

// Neighbours in reach, in the order the sums take them: item[e] of the
// copy, for mover[e] of a batch of movers.
struct KeptList {
    static constexpr int capacity = 1024;
    int count = 0;
    int item[capacity];
    int mover[capacity];
};

// A cell-major copy of particles just binned, in the bins' own order like
// packed_bins (cell (x, y) holds items start[x n + y] up to start[x n + y +
// 1]), with the positions split by axis: the reach sweep reads two dense
// runs of floats, and the rest of an item is read only once it is in reach.
// The position runs have three unused items at their end, so that a sweep
// may read four at a time from any item on.
template <class Info>
struct PackedPoints {
    int n = 0;
    std::vector<int> start;
    std::vector<float> x, y;
    std::vector<Info> info;

    void resize(int cells, std::size_t items) {
        n = cells;
        start.resize(static_cast<std::size_t>(cells) * cells + 1);
        x.assign(items + 3, 0.0f);
        y.assign(items + 3, 0.0f);
        info.resize(items);
    }

    // Appends to `kept` every item of cells x0 … x1 by y0 … y1 (already
    // inside the grid) that `reach` keeps, in query order, leaving out item
    // `skip` where Skips, each with `who`; flush(kept) empties the list
    // whenever it is full.
    //
    // The runs of two columns are swept as one run of blocks of four items:
    // a block's lanes past the end of its column's run and the skipped item
    // are masked off, and the indices of the lanes kept are written down
    // together, so the sweep has no branch on a test that fails for nine
    // neighbours in ten, and it ends once per pair of columns.
    template <bool Skips, class Reach, class Flush>
    void sweep(int x0, int x1, int y0, int y1, const Reach& reach, int skip, int who, KeptList& kept,
               Flush& flush) const {
        const float* xs = x.data();
        const float* ys = y.data();
#ifdef BRISEL_CORRECTOR_SSE2
        const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i skipped = _mm_set1_epi32(skip);
        const __m128i mover = _mm_set1_epi32(who);
#endif
        // The count in a local: kept.item and kept.mover are ints too, and
        // after each of their stores the compiler would read kept.count
        // back from memory.
        int count = kept.count;
        for (int c = x0; c <= x1; c += 2) {
            const int b0 = start[c * n + y0], e0 = start[c * n + y1 + 1];
            const bool pair = c < x1;
            const int b1 = pair ? start[(c + 1) * n + y0] : e0;
            const int e1 = pair ? start[(c + 1) * n + y1 + 1] : e0;
            const int blocks0 = (e0 - b0 + 3) >> 2;
            const int blocks = blocks0 + ((e1 - b1 + 3) >> 2);
            // Block `block` starts at base[s] + 4 block and its run ends at
            // ends[s], s = 0 in the first column and 1 in the second.
            const int base[2] = {b0, b1 - 4 * blocks0};
            const int ends[2] = {e0, e1};
            for (int block = 0; block < blocks; ++block) {
                const int s = block >= blocks0;
                const int k = base[s] + 4 * block;
                int* const items = kept.item + count;
#ifdef BRISEL_CORRECTOR_SSE2
                const __m128i first = _mm_set1_epi32(k);
                const __m128i index = _mm_add_epi32(first, lane);
                __m128i valid = _mm_cmplt_epi32(index, _mm_set1_epi32(ends[s]));
                if (Skips) valid = _mm_andnot_si128(_mm_cmpeq_epi32(index, skipped), valid);
                const unsigned bits =
                    static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(reach(xs + k, ys + k), _mm_castsi128_ps(valid))));
                const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(lane_table.offset[bits]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(items), _mm_add_epi32(first, offsets));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(kept.mover + count), mover);
#else
                unsigned bits = reach(xs + k, ys + k);
                if (ends[s] - k < 4) bits &= (1u << (ends[s] - k)) - 1u;
                const unsigned at_skip = static_cast<unsigned>(skip - k);
                if (Skips && at_skip < 4u) bits &= ~(1u << at_skip);
                for (int l = 0; l < 4; ++l) {
                    items[l] = k + lane_table.offset[bits][l];
                    kept.mover[count + l] = who;
                }
#endif
                count += lane_table.count[bits];
                if (count > KeptList::capacity - 4) {
                    kept.count = count;
                    flush(kept);
                    count = kept.count;
                }
            }
        }
        kept.count = count;
    }
};

// A liquid particle's move, worked on a record of its own.
struct Mover {
    int slot;  // its item in the copy of pass 1
    float pos[2], vel[2];
    float next_pos[2], next_vel[2];  // tmp[0..1] and tmp[2..3]
    int draws;  // random numbers its pass-1 sum takes
    std::uint64_t key;  // its particle's key for keyed draws
};

struct CorrectionScratch {
    PackedPoints<Neighbour> near;
    PackedPoints<Liquid> liquid;
    std::vector<double> clear_of;  // the thresholds of ReachOf, two a column (row)
    std::vector<_particle*> movers;
    std::vector<Mover> work;
    std::vector<int> chunk_kept;
    // Pass 1's random numbers on several threads: the movers that take
    // some, in list order, and the numbers, in the order one thread draws
    // them; the numbers each batch of movers took.
    std::vector<int> drawing, numbers, draw_start, batch_draws;
    // Per column of the bins while they are copied: first items, and
    // whether all its values are finite.
    std::vector<int> column_near, column_liquid;
    std::vector<char> column_springs, column_samples;
};

// Adds the spring, jitter or wall push of neighbour o, at offset (ex, ey)
// from the liquid particle at p (read at the positions of the last sort),
// to p's displacement rate D; the caller applies dt * D. Neighbours at re or
// beyond may be left out by the caller: there d >= re, so the kernel weight
// is exactly 0 and the spring adds ex * 0 / d * re = (+/-)0 to D, which
// never holds -0. That needs finite offsets and masses (a zero times an
// infinity is NaN), which the caller checks. re^2 in double is exact, and so
// is the comparison with the squared length that brisel::length rounds, so
// testing r2 >= re^2 in double saves the square root without moving the
// boundary.
// draw() gives the pair's next random number (0 … 2^31 - 1).
//
// The values that depend on dt and re alone, found once for all pairs.
struct SpringScales {
    float dt, re;
    float re2;  // re * re, as kernel::smooth_kernel forms it
    double coincident;  // coincident_fraction * re

    SpringScales(float step, float radius)
        : dt(step), re(radius), re2(radius * radius), coincident(coincident_fraction * radius) {}
};
template <class Draw>
// d is brisel::length(ex, ey), which the caller may know already.
void addDisplacement(Draw&& draw, float ex, float ey, float d, const Neighbour& o, const SpringScales& k, float D[2]) {
    const float dt = k.dt, re = k.re;
    // kernel::smooth_kernel(d * d, re), with its re * re found once.
    const double kept = 1.0 - (d * d) / k.re2;
    const float w = static_cast<float>(kept > 0.0 ? kept : 0.0);
    if (d > k.coincident) {
        // Float, in this order: weight, then divide by d, then times re.
        // The kernel makes it vanish from d = re on.
        const float s = stiffness * o.mass * w;
        D[0] += ex * s / d * re;
        D[1] += ey * s / d * re;
    } else if (o.type == FLUID) {
        // Offsets in [-0.01 re, 0.01 re] per axis after dt, in 101 steps
        // placed symmetrically about 0, so that a clump of coincident
        // particles spreads about where it is instead of drifting as a
        // whole; x is drawn before y, one draw per axis. Double, stored as
        // float.
        const double scale = re * jitter_fraction / dt;
        D[0] += (draw() % 101 - jitter_steps) * scale / jitter_steps;
        D[1] += (draw() % 101 - jitter_steps) * scale / jitter_steps;
    } else {
        // A wall particle with normal (0, 0) gives no push.
        const double scale = re * wall_push_fraction / dt;
        D[0] += o.nx * scale;
        D[1] += o.ny * scale;
    }
}

// Running sums of the sharp-kernel, mass-weighted mean velocity at pos.
struct VelocitySum {
    float v[2] = {0.0f, 0.0f};
    float W = 0.0f;

    // One liquid neighbour o at offset (ex, ey) from the sample point. With
    // `skip_far`, one at r2 >= re^2 is left out: the kernel is exactly 0
    // there (re^2 also clears its 1e-5 floor), and a zero weight times a
    // finite mass and velocity adds (+/-)0 to sums that never hold -0. The
    // caller checks that masses and velocities are finite.
    void add(float ex, float ey, float re, const Liquid& o, bool skip_far) {
        const float r2 = ex * ex + ey * ey;
        if (skip_far && r2 >= re * re) return;
        const float w = kernel::sharp_kernel(r2, re) * o.mass;
        v[0] += w * o.vx;
        v[1] += w * o.vy;
        W += w;
    }
    // The mean, or the velocity the caller passed in when no liquid is in
    // reach.
    void finish(float* vel) const {
        if (W != 0.0f) {
            vel[0] = v[0] / W;
            vel[1] = v[1] / W;
        }
    }
};

bool finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

// A crowded clump pushes its particles apart by many cells at once; none
// may leave the tank, where no step would ever bring it back. Inside the
// unit square (every ordinary move) the position stays as it is, and a
// coordinate that is not a number stays one.
float inTank(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

struct Reach {
    int x0, x1, y0, y1;
};

// The part of the 3 x 3 block around p's cell that can hold a particle
// closer than re to p, cut to the grid. A particle binned left of cell i
// has x < i / n exactly (its float x n was below i), one binned right of it
// has x at least (i + 1) / n less half a float step of x n; so when p is re
// plus a margin of 1e-6 (far above those roundings) from the cell's left or
// right edge, every particle of that column is farther than re along x
// alone, and its float offset squared in double exceeds re^2. Likewise for
// rows. With re at most half a cell this leaves at most 2 x 2 cells (3
// where p lies within the margin of the cell's middle). The cells kept are
// visited in the block's own order, which is the order of the copy's
// items, so any block that holds every neighbour in reach gives the same
// sums.
//
// The tests compare p in double with clear_of[2 i] = i / n + (re + 1e-6)
// and clear_of[2 i + 1] = (i + 1) / n - (re + 1e-6), both found once per
// correction; their roundings (a few 2^-53 relative) move the thresholds
// by far less than the margin.
//
// It runs twice for every mover, so it is made once per batch with what
// does not change from mover to mover (the grid's size as floats for
// sorter::cellIndex, whose steps it repeats, and the thresholds) and is
// inlined: as a call it took some 18,000 instructions a step at grid 40.
struct ReachOf {
    int n;
    float scale, last;  // n and n - 1 as floats, as cellIndex takes them
    const double* clear_of;
    bool skip_far;

    ReachOf(const sorter& bins, const double* thresholds, bool skip)
        : n(bins.n), scale(static_cast<float>(bins.n)), last(static_cast<float>(bins.n - 1)),
          clear_of(thresholds), skip_far(skip) {}

    int cellIndex(float coord) const { return static_cast<int>(std::max(0.0f, std::min(last, coord * scale))); }

    Reach operator()(const float p[2]) const {
        const int i = cellIndex(p[0]), j = cellIndex(p[1]);
        Reach r{i - 1, i + 1, j - 1, j + 1};
        if (skip_far) {
            const double x = p[0], y = p[1];
            if (x >= clear_of[2 * i]) r.x0 = i;
            if (x <= clear_of[2 * i + 1]) r.x1 = i;
            if (y >= clear_of[2 * j]) r.y0 = j;
            if (y <= clear_of[2 * j + 1]) r.y1 = j;
        }
        const CellBlock b = CellBlock::cut(n, r.x0, r.x1, r.y0, r.y1);
        return {b.x0, b.x1, b.y0, b.y1};
    }
};

// Copies the particles just binned into near (all of them) and liquid (the
// liquid ones). Returns in springs_finite whether every position and mass
// is finite, in samples_finite whether every liquid mass and velocity is.
// Fine grids are copied by several threads, each taking a band of whole
// columns (forEachColumn): one loop counts every column's particles, the
// columns' ranges follow from the counts, and a second loop copies each
// column into its ranges. With `list_movers`, the liquid particles also
// become the movers of the passes, in the same order.
void pack(const sorter& bins, std::size_t binned, CorrectionScratch& s, bool list_movers, bool& springs_finite,
          bool& samples_finite) {
    const int n = bins.n;
    s.near.resize(n, binned);
    s.liquid.resize(n, binned);
    if (list_movers && s.movers.size() < binned) {
        s.movers.resize(binned);
        s.work.resize(binned);
    }
    std::vector<int>& near_at = s.column_near;
    std::vector<int>& liquid_at = s.column_liquid;
    std::vector<char>& finite_springs = s.column_springs;
    std::vector<char>& finite_samples = s.column_samples;
    near_at.resize(static_cast<std::size_t>(n) + 1);
    liquid_at.resize(static_cast<std::size_t>(n) + 1);
    finite_springs.resize(static_cast<std::size_t>(n));
    finite_samples.resize(static_cast<std::size_t>(n));
    // On one thread the columns are copied in order, each starting where
    // the one before it ended, without counting them first.
    const bool in_order = columnsOnOneThread(bins);
    if (!in_order) {
        forEachColumn(bins, [&](int x) {
            int all = 0, liquid = 0;
            for (int y = 0; y < n; ++y)
                for (const _particle* q : bins.cells[x][y]) {
                    ++all;
                    liquid += q->type == FLUID ? 1 : 0;
                }
            near_at[x + 1] = all;
            liquid_at[x + 1] = liquid;
        });
        near_at[0] = liquid_at[0] = 0;
        for (int x = 0; x < n; ++x) {
            near_at[x + 1] += near_at[x];
            liquid_at[x + 1] += liquid_at[x];
        }
    } else {
        near_at[0] = liquid_at[0] = 0;
    }
    forEachColumn(bins, [&](int x) {
        bool springs = true, samples = true;
        int a = near_at[x], b = liquid_at[x];
        // The copies' arrays, the column's bins and the grid's size in
        // locals: the stores of a type (a char) may alias anything, so the
        // compiler would read every one of them back from memory after it.
        const int rows = n;
        const auto* const column = bins.cells[x];
        int* const near_start = s.near.start.data() + static_cast<std::size_t>(x) * rows;
        int* const liquid_start = s.liquid.start.data() + static_cast<std::size_t>(x) * rows;
        float* const near_x = s.near.x.data();
        float* const near_y = s.near.y.data();
        Neighbour* const near_info = s.near.info.data();
        float* const liquid_x = s.liquid.x.data();
        float* const liquid_y = s.liquid.y.data();
        Liquid* const liquid_info = s.liquid.info.data();
        _particle** const movers = s.movers.data();
        Mover* const work = s.work.data();
        for (int y = 0; y < rows; ++y) {
            near_start[y] = a;
            liquid_start[y] = b;
            for (_particle* q : column[y]) {
                springs &= finite(q->pos[0], q->pos[1]) && std::isfinite(q->mass);
                near_x[a] = q->pos[0];
                near_y[a] = q->pos[1];
                near_info[a] = {q->mass, q->normal[0], q->normal[1], q->type};
                if (q->type != FLUID) {
                    ++a;
                    continue;
                }
                // Until the pass writes its result there, a liquid
                // particle's scratch holds the index of its own item, which
                // pass 1 leaves out.
                std::memcpy(&q->tmp[0], &a, sizeof a);
                if (list_movers) {
                    movers[b] = q;
                    work[b] = {a, {q->pos[0], q->pos[1]}, {q->vel[0], q->vel[1]}, {0.0f, 0.0f}, {0.0f, 0.0f}, 0, q->key};
                    // Its mover, for listing the movers in list order.
                    std::memcpy(&q->tmp[1], &b, sizeof b);
                }
                ++a;
                samples &= std::isfinite(q->mass) && finite(q->vel[0], q->vel[1]);
                liquid_x[b] = q->pos[0];
                liquid_y[b] = q->pos[1];
                liquid_info[b] = {q->mass, q->vel[0], q->vel[1]};
                ++b;
            }
        }
        finite_springs[x] = springs;
        finite_samples[x] = samples;
        if (in_order) {
            near_at[x + 1] = a;
            liquid_at[x + 1] = b;
        }
    });
    s.near.start[n * n] = near_at[n];
    s.liquid.start[n * n] = liquid_at[n];
    bool springs = true, samples = true;
    for (int x = 0; x < n; ++x) {
        springs &= finite_springs[x] != 0;
        samples &= finite_samples[x] != 0;
    }
    springs_finite = springs;
    samples_finite = samples;
}

}  // namespace

namespace corrector {

// After the advection, whose bins hold every particle where it is.
// The step's time as the float the correction works in (0.006f by default).
bool correct(brisel::World& w) {
    return correct(w, w.sort, w.particles, static_cast<float>(w.step), w.grid.half_cell(), true);
}

bool correct(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float dt, float re, bool binned) {
    CorrectionScratch& scratch = w.scratch.get<CorrectionScratch>();
    brisel::Random& random = w.random;
    if (!binned) bins->sort(particles, 0);
    // Copies of the binned particles, in bin order: pass 1 reads every
    // neighbour's position, mass, type and normal, pass 2 the liquid ones'
    // positions, masses and velocities, and neither changes them. The bins
    // hold every particle of the list once.
    const PackedPoints<Neighbour>& near = scratch.near;
    const PackedPoints<Liquid>& liquid = scratch.liquid;
    bool springs_finite = true, samples_finite = true;

    // Only liquid particles move. The passes run over compact records of
    // them, so the threads share the walks evenly and touch no particle
    // record (a record written by another thread must travel between the
    // processors' caches again when serial passes read it); the results go
    // into the particles at the end. On one thread the movers come in list
    // order. On several they come in bin order, listed by the copying: then
    // each thread's movers lie in a few neighbouring columns and it reads
    // the copies of those columns only, where in list order (which the
    // liquid's motion scatters over the tank) every thread would fetch
    // nearly all of them from the others. A mover's result does not depend
    // on the order of the movers, and the random numbers that coincident
    // pairs take are handed out in one thread's order (below).
    std::vector<_particle*>& movers = scratch.movers;
    std::vector<Mover>& work = scratch.work;
    const bool in_bin_order = brisel::parallel_threads(static_cast<int>(particles.size()), brisel::walk_grain) > 1;
    pack(*bins, particles.size(), scratch, in_bin_order, springs_finite, samples_finite);
    std::vector<double>& clear_of = scratch.clear_of;
    clear_of.resize(2 * static_cast<std::size_t>(bins->n));
    {
        const double clear = static_cast<double>(re) + 1e-6;
        for (int i = 0; i < bins->n; ++i) {
            clear_of[2 * i] = i / static_cast<double>(bins->n) + clear;
            clear_of[2 * i + 1] = (i + 1) / static_cast<double>(bins->n) - clear;
        }
    }
    int count = liquid.start[static_cast<std::size_t>(bins->n) * bins->n];
    if (!in_bin_order) {
        movers.resize(particles.size());
        work.resize(particles.size());
        count = brisel::parallel_compact(
            static_cast<int>(particles.size()), brisel::walk_grain, scratch.chunk_kept,
            [&](int k) { return particles[k]->type == FLUID; },
            [&](int k, int at) {
                _particle* q = particles[k];
                int slot;
                std::memcpy(&slot, &q->tmp[0], sizeof slot);
                movers[at] = q;
                work[at] = {slot, {q->pos[0], q->pos[1]}, {q->vel[0], q->vel[1]}, {0.0f, 0.0f}, {0.0f, 0.0f}, 0, q->key};
            });
    }

    // Neighbours left out of the sums (see addDisplacement and
    // VelocitySum::add): in pass 1 those with r2 >= re^2 in double, in
    // pass 2 those with r2 >= re^2 in float, each as its pass computes r2;
    // none while a copied value is not finite, and then the whole 3 x 3
    // block is walked.
    //
    // Pass 1 sweeps with the float test at re^2 (1 + 1e-4), then tests the
    // few kept in double. That misses no neighbour in reach: for finite
    // float offsets the double r2 is their exact squared length rounded
    // once, the float one rounds each square and their sum, at most 2^-24
    // relatively each, so it exceeds the double r2 by less than a factor
    // 1 + 1.3e-7; the limit, rounded to float, is still above re^2 by far
    // more. (A float square that overflows belongs to an r2 far beyond re^2
    // in double too.)
    const double spring_reach2 = static_cast<double>(re) * re;
    const float spring_sweep2 = static_cast<float>(spring_reach2 * (1.0 + 1e-4));
    const float sample_reach2 = re * re;

    // Both passes work on batches of movers: each mover's neighbours in
    // reach are listed first, then the list is summed mover by mover in its
    // order, so the arithmetic runs in one loop over the batch's pairs
    // rather than one short loop per mover. (Grain: the same number of
    // movers per thread as one walk each.)
    constexpr int batch = 64;
    const int batches = (count + batch - 1) / batch;
    const int batch_grain = brisel::walk_grain / batch;

    // The corrected positions of movers first … first + size - 1;
    // neighbours' positions, masses, types and normals are only read.
    // draw(mover, d) gives the mover's d-th random number of the pass (the
    // stream's next one, movers in order, or a keyed one); returns how many
    // the movers took.
    const auto correctPositions = [&](int first, int size, auto&& draw) {
        float D[batch][2] = {};
        int draws[batch] = {};
        KeptList kept;
        const auto sum = [&](KeptList& list) {
            // Everything the loop reads but the pairs, in locals: a draw
            // may call into the random stream, and across such a call the
            // compiler would read every captured value from memory anew.
            const Mover* const movers_here = work.data() + first;
            const float* const xs = near.x.data();
            const float* const ys = near.y.data();
            const Neighbour* const info = near.info.data();
            const bool exact = springs_finite;
            const double reach2 = spring_reach2;
            const SpringScales scales(dt, re);
            // One loop for each kind of list, so that the pairs do not test
            // which it is.
            const auto pairs = [&](auto finite_tag) {
                for (int e = 0; e < list.count; ++e) {
                    const int k = list.mover[e], at = list.item[e];
                    const Mover& m = movers_here[k];
                    const float ex = m.pos[0] - xs[at], ey = m.pos[1] - ys[at];
                    float d;
                    if constexpr (decltype(finite_tag)::value) {
                        const double r2 = static_cast<double>(ex) * ex + static_cast<double>(ey) * ey;
                        if (r2 >= reach2) continue;
                        // brisel::length(ex, ey): the offsets of finite
                        // positions are never NaN, and an infinite one (the
                        // difference overflowing) has the library's
                        // infinite length here too. r2 is never negative,
                        // so the instruction's square root is std::sqrt's
                        // without its check for a negative argument.
#ifdef BRISEL_CORRECTOR_SSE2
                        const __m128d squared = _mm_set_sd(r2);
                        d = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_sd(squared, squared)));
#else
                        d = static_cast<float>(std::sqrt(r2));
#endif
                    } else {
                        d = brisel::length(ex, ey);
                    }
                    const auto next = [&] { return draw(first + k, draws[k]++); };
                    addDisplacement(next, ex, ey, d, info[at], scales, D[k]);
                }
            };
            if (exact)
                pairs(std::true_type{});
            else
                pairs(std::false_type{});
            list.count = 0;
        };
        // The captured values in locals, which nothing in the loop can
        // change, so that they are not read from memory anew for each mover.
        const ReachOf reachOf(*bins, clear_of.data(), springs_finite);
        const Mover* const movers_here = work.data() + first;
        const bool exact = springs_finite;
        const float sweep2 = spring_sweep2;
        for (int k = 0; k < size; ++k) {
            const Mover& m = movers_here[k];
            const Reach r = reachOf(m.pos);
            if (exact)
                near.sweep<true>(r.x0, r.x1, r.y0, r.y1, WithinReach{m.pos[0], m.pos[1], sweep2}, m.slot, k, kept, sum);
            else
                near.sweep<true>(r.x0, r.x1, r.y0, r.y1, AnyDistance{}, m.slot, k, kept, sum);
        }
        sum(kept);
        int taken = 0;
        for (int k = 0; k < size; ++k) {
            Mover& m = work[first + k];
            m.next_pos[0] = inTank(m.pos[0] + dt * D[k][0]);
            m.next_pos[1] = inTank(m.pos[1] + dt * D[k][1]);
            m.draws = draws[k];
            taken += draws[k];
        }
        return taken;
    };
    if (w.keyed_random) {
        // Keyed numbers: each mover's own, drawn where they are used, on any
        // number of threads.
        const std::uint64_t pass = w.nextPass();
        brisel::parallel_for(batches, [&](int b) {
            correctPositions(b * batch, std::min(count - b * batch, batch), [&](int mover, int d) {
                return brisel::keyedDraw(pass, brisel::DrawFor::coincident, work[mover].key, static_cast<std::uint64_t>(d));
            });
        }, batch_grain);
    } else if (!in_bin_order) {
        // One thread: every number drawn where it is used.
        for (int b = 0; b < batches; ++b)
            correctPositions(b * batch, std::min(count - b * batch, batch), [&](int, int) { return random.next(); });
    } else {
        // Several threads: the sums run with placeholders for the random
        // numbers, counting what each mover takes. Numbers are taken only
        // where two particles coincide (often hundreds of them a step once
        // the liquid splashes), and a stream that many threads draw from in
        // turn makes them queue for it and take its numbers in no fixed
        // order. So the movers that took some are listed in list order,
        // their numbers drawn in that order, as one thread draws them, and
        // their sums made again with them: the same positions as on one
        // thread.
        std::vector<int>& batch_draws = scratch.batch_draws;
        batch_draws.resize(static_cast<std::size_t>(batches));
        brisel::parallel_for(batches, [&](int b) {
            batch_draws[b] = correctPositions(b * batch, std::min(count - b * batch, batch), [](int, int) { return 0; });
        }, batch_grain);
        int total = 0;
        for (int taken : batch_draws) total += taken;
        if (total > 0) {
            std::vector<int>& drawing = scratch.drawing;
            if (drawing.size() < particles.size()) drawing.resize(particles.size());
            const int listed = brisel::parallel_compact(
                static_cast<int>(particles.size()), brisel::walk_grain, scratch.chunk_kept,
                [&](int k) {
                    const _particle* q = particles[k];
                    if (q->type != FLUID) return false;
                    int mover;
                    std::memcpy(&mover, &q->tmp[1], sizeof mover);
                    return work[mover].draws > 0;
                },
                [&](int k, int at) { std::memcpy(&drawing[at], &particles[k]->tmp[1], sizeof(int)); });
            std::vector<int>& numbers = scratch.numbers;
            numbers.resize(static_cast<std::size_t>(total));
            for (int& number : numbers) number = random.next();
            // Each mover's numbers start where those of the movers listed
            // before it end; the sums are made again one mover at a time.
            std::vector<int>& start = scratch.draw_start;
            start.resize(static_cast<std::size_t>(listed) + 1);
            start[0] = 0;
            for (int d = 0; d < listed; ++d) start[d + 1] = start[d] + work[drawing[d]].draws;
            brisel::parallel_for(listed, [&](int d) {
                int next = start[d];
                correctPositions(drawing[d], 1, [&](int, int) { return numbers[next++]; });
            }, batch_grain);
        }
    }

    // Parallel: the velocity at the corrected position. Every neighbour's
    // pos and vel are still the old ones, so the result does not depend on
    // the order of the particles. Each batch notes whether its movers'
    // results are all finite.
    std::atomic<bool> non_finite{false};
    brisel::parallel_for(batches, [&](int b) {
        const int first = b * batch, size = std::min(count - first, batch);
        VelocitySum sums[batch];
        KeptList kept;
        const auto sum = [&](KeptList& list) {
            // As in pass 1, what the loop reads but the pairs in locals.
            const Mover* const movers_here = work.data() + first;
            const float* const xs = liquid.x.data();
            const float* const ys = liquid.y.data();
            const Liquid* const info = liquid.info.data();
            const float radius = re;
            for (int e = 0; e < list.count; ++e) {
                const int k = list.mover[e], at = list.item[e];
                const Mover& m = movers_here[k];
                sums[k].add(m.next_pos[0] - xs[at], m.next_pos[1] - ys[at], radius, info[at], false);
            }
            list.count = 0;
        };
        // As in pass 1, the captured values in locals.
        const ReachOf reachOf(*bins, clear_of.data(), samples_finite);
        const Mover* const movers_here = work.data() + first;
        const bool exact = samples_finite;
        const float reach2 = sample_reach2;
        for (int k = 0; k < size; ++k) {
            const Mover& m = movers_here[k];
            const float px = m.next_pos[0], py = m.next_pos[1];
            const Reach r = reachOf(m.next_pos);
            if (exact)
                liquid.sweep<false>(r.x0, r.x1, r.y0, r.y1, WithinReach{px, py, reach2}, -1, k, kept, sum);
            else
                liquid.sweep<false>(r.x0, r.x1, r.y0, r.y1, AnyDistance{}, -1, k, kept, sum);
        }
        sum(kept);
        brisel::FiniteSum results;
        for (int k = 0; k < size; ++k) {
            Mover& m = work[first + k];
            m.next_vel[0] = m.vel[0];
            m.next_vel[1] = m.vel[1];
            sums[k].finish(m.next_vel);
            results.add(m.next_pos, m.next_vel);
        }
        if (!results.finite()) non_finite.store(true, std::memory_order_relaxed);
    }, batch_grain);

    // Parallel: each particle takes its own corrected position and velocity
    // (the scratch tmp keeps them too, as the passes leave them); with the
    // passes' grain, each thread copies the records it worked on.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = movers[k];
        const Mover& m = work[k];
        for (int a = 0; a < 2; ++a) {
            q->tmp[a] = q->pos[a] = m.next_pos[a];
            q->tmp[2 + a] = q->vel[a] = m.next_vel[a];
        }
    }, brisel::walk_grain);
    return non_finite.load(std::memory_order_relaxed);
}

void resample(sorter* bins, float* pos, float* vel, float re) {
    const float p[2] = {pos[0], pos[1]};
    VelocitySum sum;
    bins->visitNeigboringParticles_cell(bins->cellIndex(p[0]), bins->cellIndex(p[1]), 1, 1, [&](const _particle* q) {
        if (q->type != FLUID) return;
        const bool skip_far = std::isfinite(q->mass) && finite(q->vel[0], q->vel[1]);
        sum.add(p[0] - q->pos[0], p[1] - q->pos[1], re, Liquid{q->mass, q->vel[0], q->vel[1]}, skip_far);
    });
    sum.finish(vel);
}

}  // namespace corrector
