// Spring-like position correction with velocity resampling.
#include "sheet/corrector.h"

#include <cmath>
#include <cstdlib>

#include "core/fastmath.h"
#include "core/parallel.h"
#include "core/world.h"
#include "grid/kernel.h"
#include "grid/packed_bins.h"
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

// What pass 1 reads of a neighbour, liquid or wall.
struct Neighbour {
    float x, y, mass, nx, ny;
    signed char type;
    const _particle* self;
};

// What resampling reads of a liquid neighbour.
struct Liquid {
    float x, y, mass, vx, vy;
};

// A liquid particle's move, worked on a record of its own.
struct Mover {
    const _particle* self;
    float pos[2], vel[2];
    float next_pos[2], next_vel[2];  // tmp[0..1] and tmp[2..3]
};

struct CorrectionScratch {
    packed_bins<Neighbour> near;
    packed_bins<Liquid> liquid;
    std::vector<_particle*> movers;
    std::vector<Mover> work;
};

// Adds the spring, jitter or wall push of neighbour o to the displacement
// rate D of the liquid particle at p (read at the positions of the last
// sort; the caller applies dt * D). With `skip_far`, a neighbour at re or
// beyond is left out: there d >= re, so the kernel weight is exactly 0 and
// the spring adds ex * 0 / d * re = (+/-)0 to D, which never holds -0. That
// needs finite offsets and masses (a zero times an infinity is NaN), which
// the caller checks. re^2 in double is exact, and so is the comparison with
// the squared length that brisel::length rounds, so the skip saves the
// square root without moving the boundary.
void addDisplacement(brisel::Random& random, const float p[2], const Neighbour& o, float dt, float re, bool skip_far,
                     float D[2]) {
    const float ex = p[0] - o.x;
    const float ey = p[1] - o.y;
    if (skip_far) {
        const double r2 = static_cast<double>(ex) * ex + static_cast<double>(ey) * ey;
        if (r2 >= static_cast<double>(re) * re) return;
    }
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

    // One liquid neighbour. With `skip_far`, one at r2 >= re^2 is left out:
    // the kernel is exactly 0 there (re^2 also clears its 1e-5 floor), and a
    // zero weight times a finite mass and velocity adds (+/-)0 to sums that
    // never hold -0. The caller checks that masses and velocities are finite.
    void add(const float pos[2], float re, const Liquid& o, bool skip_far) {
        const float ex = pos[0] - o.x;
        const float ey = pos[1] - o.y;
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

// The part of the 3 x 3 block around p's cell that can hold a particle
// closer than re to p. A particle binned left of cell i has x < i / n
// exactly (its float x n was below i), one binned right of it has x at
// least (i + 1) / n less half a float step of x n; so when p is re plus a
// margin of 1e-6 (far above those roundings) from the cell's left or right
// edge, every particle of that column is farther than re along x alone,
// and its float offset squared in double exceeds re^2. Likewise for rows.
// With re at most half a cell this leaves at most 2 x 2 cells. The cells
// kept are visited in the block's own order.
// A crowded clump pushes its particles apart by many cells at once; none
// may leave the tank, where no step would ever bring it back. Inside the
// unit square (every ordinary move) the position stays as it is, and a
// coordinate that is not a number stays one.
float inTank(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

struct Reach {
    int x0, x1, y0, y1;
};

Reach reachOf(const sorter& bins, const float p[2], float re, bool skip_far) {
    const int i = bins.cellIndex(p[0]), j = bins.cellIndex(p[1]);
    Reach r{i - 1, i + 1, j - 1, j + 1};
    if (!skip_far) return r;
    const double clear = static_cast<double>(re) + 1e-6;
    const double n = bins.n;
    if (p[0] - i / n >= clear) r.x0 = i;
    if ((i + 1) / n - p[0] >= clear) r.x1 = i;
    if (p[1] - j / n >= clear) r.y0 = j;
    if ((j + 1) / n - p[1] >= clear) r.y1 = j;
    return r;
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
    // positions, masses and velocities, and neither changes them.
    packed_bins<Neighbour>& near = scratch.near;
    packed_bins<Liquid>& liquid = scratch.liquid;
    bool springs_finite = true, samples_finite = true;
    near.fill(
        *bins, [](const _particle*) { return true; },
        [&](const _particle* q) {
            springs_finite = springs_finite && finite(q->pos[0], q->pos[1]) && std::isfinite(q->mass);
            return Neighbour{q->pos[0], q->pos[1], q->mass, q->normal[0], q->normal[1], q->type, q};
        });
    liquid.fill(
        *bins, [](const _particle* q) { return q->type == FLUID; },
        [&](const _particle* q) {
            samples_finite = samples_finite && std::isfinite(q->mass) && finite(q->vel[0], q->vel[1]);
            return Liquid{q->pos[0], q->pos[1], q->mass, q->vel[0], q->vel[1]};
        });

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

    // Parallel: the corrected position of each particle; neighbours'
    // positions, masses, types and normals are only read.
    brisel::parallel_for(count, [&](int k) {
        Mover& m = work[k];
        const float* p = m.pos;
        float D[2] = {0.0f, 0.0f};
        const Reach r = reachOf(*bins, p, re, springs_finite);
        near.visit_block(r.x0, r.x1, r.y0, r.y1, [&](const Neighbour& o) {
            if (o.self != m.self) addDisplacement(random, p, o, dt, re, springs_finite, D);
        });
        m.next_pos[0] = inTank(p[0] + dt * D[0]);
        m.next_pos[1] = inTank(p[1] + dt * D[1]);
    }, brisel::walk_grain);

    // Parallel: the velocity at the corrected position. Every neighbour's
    // pos and vel are still the old ones, so the result does not depend on
    // the order of the particles.
    brisel::parallel_for(count, [&](int k) {
        Mover& m = work[k];
        m.next_vel[0] = m.vel[0];
        m.next_vel[1] = m.vel[1];
        const float* pos = m.next_pos;
        VelocitySum sum;
        const Reach r = reachOf(*bins, pos, re, samples_finite);
        liquid.visit_block(r.x0, r.x1, r.y0, r.y1, [&](const Liquid& o) { sum.add(pos, re, o, samples_finite); });
        sum.finish(m.next_vel);
    }, brisel::walk_grain);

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
}

void resample(sorter* bins, float* pos, float* vel, float re) {
    const float p[2] = {pos[0], pos[1]};
    VelocitySum sum;
    bins->visitNeigboringParticles_cell(bins->cellIndex(p[0]), bins->cellIndex(p[1]), 1, 1, [&](const _particle* q) {
        if (q->type != FLUID) return;
        const bool skip_far = std::isfinite(q->mass) && finite(q->vel[0], q->vel[1]);
        sum.add(p, re, Liquid{q->pos[0], q->pos[1], q->mass, q->vel[0], q->vel[1]}, skip_far);
    });
    sum.finish(vel);
}

}  // namespace corrector
