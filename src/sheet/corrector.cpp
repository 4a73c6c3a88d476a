// Spring-like position correction with velocity resampling.
#include "sheet/corrector.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/fastmath.h"
#include "core/parallel.h"
#include "core/world.h"
#include "grid/kernel.h"
#include "grid/sorter.h"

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
    const _particle* self;
};

// What resampling reads of a liquid neighbour in reach.
struct Liquid {
    float mass, vx, vy;
};

// A cell-major copy of particles just binned, in the bins' own order like
// packed_bins (cell (x, y) holds items start[x n + y] up to start[x n + y +
// 1]), with the positions split by axis: the reach sweep reads two dense
// runs of floats, and the rest of an item is read only once it is in reach.
template <class Info>
struct PackedPoints {
    int n = 0;
    std::vector<int> start;
    std::vector<float> x, y;
    std::vector<Info> info;

    void resize(int cells, std::size_t items) {
        n = cells;
        start.resize(static_cast<std::size_t>(cells) * cells + 1);
        x.resize(items);
        y.resize(items);
        info.resize(items);
    }

    // Calls use(k) for every item k of cells x0 … x1 by y0 … y1 (already
    // inside the grid) for which inReach(x[k], y[k]) holds, in query order.
    template <class InReach, class Use>
    void visitInReach(int x0, int x1, int y0, int y1, InReach&& inReach, Use&& use) const {
        const auto run = [&](int c, int& begin, int& end) {
            begin = start[c * n + y0];
            end = start[c * n + y1 + 1];
        };
        int b0, e0, b1 = 0, e1 = 0;
        run(x0, b0, e0);
        if (x1 > x0) run(x0 + 1, b1, e1);
        sweep(b0, e0, b1, e1, inReach, use);
        // Three columns only while nothing is left out (a value that is not
        // finite), so the third gets no sweep of its own.
        for (int c = x0 + 2; c <= x1; ++c) {
            run(c, b0, e0);
            sweep(b0, e0, 0, 0, inReach, use);
        }
    }

private:
    // Runs [b0, e0) and [b1, e1) (b1 >= e0) as one sweep, a chunk at a time:
    // every index is written down and the count advanced past it only when
    // it is in reach, and the step from the first run to the second is a
    // select, so the sweep has no branch on a test that fails for nine
    // candidates in ten and ends once per chunk; the calls follow for the
    // indices kept, still in order.
    template <class InReach, class Use>
    void sweep(int b0, int e0, int b1, int e1, InReach& inReach, Use& use) const {
        constexpr int chunk = 128;
        int kept[chunk];
        const float* xs = x.data();
        const float* ys = y.data();
        int left = (e0 - b0) + (e1 - b1);
        int k = b0 == e0 ? b1 : b0;
        while (left > 0) {
            const int steps = left < chunk ? left : chunk;
            left -= steps;
            int count = 0;
            for (int s = 0; s < steps; ++s) {
                kept[count] = k;
                count += inReach(xs[k], ys[k]);
                ++k;
                k = k == e0 ? b1 : k;
            }
            for (int i = 0; i < count; ++i) use(kept[i]);
        }
    }
};

// A liquid particle's move, worked on a record of its own.
struct Mover {
    const _particle* self;
    float pos[2], vel[2];
    float next_pos[2], next_vel[2];  // tmp[0..1] and tmp[2..3]
};

struct CorrectionScratch {
    PackedPoints<Neighbour> near;
    PackedPoints<Liquid> liquid;
    std::vector<double> edge;  // edge[i] = i / n, the left edge of column (row) i
    std::vector<_particle*> movers;
    std::vector<Mover> work;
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
void addDisplacement(brisel::Random& random, float ex, float ey, const Neighbour& o, float dt, float re, float D[2]) {
    const float d = brisel::length(ex, ey);
    const float w = kernel::smooth_kernel(d * d, re);
    if (d > coincident_fraction * re) {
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
        D[0] += (random.next() % 101 - jitter_steps) * scale / jitter_steps;
        D[1] += (random.next() % 101 - jitter_steps) * scale / jitter_steps;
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
// rows. With re at most half a cell this leaves at most 2 x 2 cells. The
// cells kept are visited in the block's own order. edge[i] is i / n in
// double.
Reach reachOf(const sorter& bins, const double* edge, const float p[2], float re, bool skip_far) {
    const int i = bins.cellIndex(p[0]), j = bins.cellIndex(p[1]);
    Reach r{i - 1, i + 1, j - 1, j + 1};
    if (skip_far) {
        const double clear = static_cast<double>(re) + 1e-6;
        if (p[0] - edge[i] >= clear) r.x0 = i;
        if (edge[i + 1] - p[0] >= clear) r.x1 = i;
        if (p[1] - edge[j] >= clear) r.y0 = j;
        if (edge[j + 1] - p[1] >= clear) r.y1 = j;
    }
    const CellBlock b = CellBlock::cut(bins.n, r.x0, r.x1, r.y0, r.y1);
    return {b.x0, b.x1, b.y0, b.y1};
}

// Copies the particles just binned into near (all of them) and liquid (the
// liquid ones), in one walk over the bins. Returns in springs_finite whether
// every position and mass is finite, in samples_finite whether every liquid
// mass and velocity is.
void pack(const sorter& bins, std::size_t binned, CorrectionScratch& s, bool& springs_finite, bool& samples_finite) {
    const int n = bins.n;
    s.near.resize(n, binned);
    s.liquid.resize(n, binned);
    bool springs = true, samples = true;
    int a = 0, b = 0;
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y) {
            s.near.start[x * n + y] = a;
            s.liquid.start[x * n + y] = b;
            for (const _particle* q : bins.cells[x][y]) {
                springs &= finite(q->pos[0], q->pos[1]) & std::isfinite(q->mass);
                s.near.x[a] = q->pos[0];
                s.near.y[a] = q->pos[1];
                s.near.info[a] = {q->mass, q->normal[0], q->normal[1], q->type, q};
                ++a;
                if (q->type != FLUID) continue;
                samples &= std::isfinite(q->mass) & finite(q->vel[0], q->vel[1]);
                s.liquid.x[b] = q->pos[0];
                s.liquid.y[b] = q->pos[1];
                s.liquid.info[b] = {q->mass, q->vel[0], q->vel[1]};
                ++b;
            }
        }
    s.near.start[n * n] = a;
    s.liquid.start[n * n] = b;
    springs_finite = springs;
    samples_finite = samples;
}

}  // namespace

namespace corrector {

void correct(sorter* bins, std::vector<_particle*>& particles, float dt, float re) {
    correct(brisel::defaultWorld(), bins, particles, dt, re);
}

void correct(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float dt, float re) {
    CorrectionScratch& scratch = w.scratch.get<CorrectionScratch>();
    brisel::Random& random = w.random;
    bins->sort(particles, 0);
    // Copies of the particles just binned, in bin order: pass 1 reads every
    // neighbour's position, mass, type and normal, pass 2 the liquid ones'
    // positions, masses and velocities, and neither changes them. The sort
    // bins every particle of the list once.
    const PackedPoints<Neighbour>& near = scratch.near;
    const PackedPoints<Liquid>& liquid = scratch.liquid;
    bool springs_finite = true, samples_finite = true;
    pack(*bins, particles.size(), scratch, springs_finite, samples_finite);
    std::vector<double>& edge = scratch.edge;
    edge.resize(static_cast<std::size_t>(bins->n) + 1);
    for (int i = 0; i <= bins->n; ++i) edge[i] = i / static_cast<double>(bins->n);

    // Only liquid particles move. The passes run over compact records of
    // them, in list order, so the threads share the walks evenly and touch
    // no particle record (a record written by another thread must travel
    // between the processors' caches again when serial passes read it);
    // the results go into the particles at the end, on this thread.
    std::vector<_particle*>& movers = scratch.movers;
    std::vector<Mover>& work = scratch.work;
    movers.clear();
    work.clear();
    for (_particle* q : particles)
        if (q->type == FLUID) {
            movers.push_back(q);
            work.push_back({q, {q->pos[0], q->pos[1]}, {q->vel[0], q->vel[1]}, {0.0f, 0.0f}, {0.0f, 0.0f}});
        }
    const int count = static_cast<int>(work.size());

    // Neighbours left out of the sums (see addDisplacement and
    // VelocitySum::add): in pass 1 those with r2 >= re^2 in double, in
    // pass 2 those with r2 >= re^2 in float, each as its pass computes r2;
    // none while a copied value is not finite, and then the whole 3 x 3
    // block is walked.
    const double spring_reach2 = static_cast<double>(re) * re;
    const float sample_reach2 = re * re;

    // Parallel: the corrected position of each particle; neighbours'
    // positions, masses, types and normals are only read.
    brisel::parallel_for(count, [&](int k) {
        Mover& m = work[k];
        const float px = m.pos[0], py = m.pos[1];
        float D[2] = {0.0f, 0.0f};
        const Reach r = reachOf(*bins, edge.data(), m.pos, re, springs_finite);
        near.visitInReach(
            r.x0, r.x1, r.y0, r.y1,
            [&](float ox, float oy) {
                const float ex = px - ox, ey = py - oy;
                const double r2 = static_cast<double>(ex) * ex + static_cast<double>(ey) * ey;
                return !springs_finite | !(r2 >= spring_reach2);
            },
            [&](int at) {
                const Neighbour& o = near.info[at];
                if (o.self != m.self) addDisplacement(random, px - near.x[at], py - near.y[at], o, dt, re, D);
            });
        m.next_pos[0] = inTank(px + dt * D[0]);
        m.next_pos[1] = inTank(py + dt * D[1]);
    }, brisel::walk_grain);

    // Parallel: the velocity at the corrected position. Every neighbour's
    // pos and vel are still the old ones, so the result does not depend on
    // the order of the particles.
    brisel::parallel_for(count, [&](int k) {
        Mover& m = work[k];
        m.next_vel[0] = m.vel[0];
        m.next_vel[1] = m.vel[1];
        const float px = m.next_pos[0], py = m.next_pos[1];
        VelocitySum sum;
        const Reach r = reachOf(*bins, edge.data(), m.next_pos, re, samples_finite);
        liquid.visitInReach(
            r.x0, r.x1, r.y0, r.y1,
            [&](float ox, float oy) {
                const float ex = px - ox, ey = py - oy;
                return !samples_finite | !(ex * ex + ey * ey >= sample_reach2);
            },
            [&](int at) { sum.add(px - liquid.x[at], py - liquid.y[at], re, liquid.info[at], false); });
        sum.finish(m.next_vel);
    }, brisel::walk_grain);

    // Each particle takes its own corrected position and velocity (the
    // scratch tmp keeps them too, as the passes leave them).
    for (int k = 0; k < count; ++k) {
        _particle* q = movers[k];
        const Mover& m = work[k];
        for (int a = 0; a < 2; ++a) {
            q->tmp[a] = q->pos[a] = m.next_pos[a];
            q->tmp[2 + a] = q->vel[a] = m.next_vel[a];
        }
    }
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
