// Spring-like position correction with velocity resampling.
#include "sheet/corrector.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/fastmath.h"
#include "core/parallel.h"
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
// Largest random offset per axis, as a fraction of re, applied over dt.
constexpr double jitter_fraction = 0.01;
// Push off a wall particle along its normal, as a fraction of re over dt.
constexpr double wall_push_fraction = 0.05;

// What the passes read of a neighbour, copied once per call in bin order.
struct Neighbour {
    float x, y, mass, vx, vy, nx, ny;
    const _particle* self;
    signed char type;
    // A zero weight times a finite mass (and velocity) adds exactly zero to
    // the sums, so such a neighbour may be skipped; an infinite or NaN one
    // must still be multiplied in.
    bool finite_mass, finite_mass_vel;
};

Neighbour neighbourOf(const _particle* q) {
    Neighbour o;
    o.x = q->pos[0];
    o.y = q->pos[1];
    o.mass = q->mass;
    o.vx = q->vel[0];
    o.vy = q->vel[1];
    o.nx = q->normal[0];
    o.ny = q->normal[1];
    o.self = q;
    o.type = q->type;
    o.finite_mass = std::isfinite(q->mass);
    o.finite_mass_vel = o.finite_mass && std::isfinite(q->vel[0]) && std::isfinite(q->vel[1]);
    return o;
}

// Adds the spring, jitter or wall push of neighbour o to the displacement
// rate D of the liquid particle at p (read at the positions of the last
// sort; the caller applies dt * D).
void addDisplacement(const float p[2], const Neighbour& o, float dt, float re, double far2, float D[2]) {
    const float ex = p[0] - o.x;
    const float ey = p[1] - o.y;
    // From twice re on the kernel weight is 0 and the spring adds exactly
    // (+/-)0 to D, which never holds -0; skipping it saves the square root.
    // The squared length in double is the one brisel::length rounds.
    const double r2 = static_cast<double>(ex) * ex + static_cast<double>(ey) * ey;
    if (r2 >= far2 && r2 <= std::numeric_limits<double>::max() && o.finite_mass) return;
    const float d = brisel::length(ex, ey);
    const float w = kernel::smooth_kernel(d * d, re);
    if (d > coincident_fraction * re) {
        // Float, in this order: weight, then divide by d, then times re.
        // The kernel makes it vanish from d = re on.
        const float s = stiffness * o.mass * w;
        D[0] += ex * s / d * re;
        D[1] += ey * s / d * re;
    } else if (o.type == FLUID) {
        // Offsets in [0, 0.01 re] per axis after dt, never negative;
        // x is drawn before y. Double, stored as float.
        const double scale = re * jitter_fraction / dt;
        D[0] += (std::rand() % 101) * scale / 100;
        D[1] += (std::rand() % 101) * scale / 100;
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

    // One liquid neighbour. From re on the weight is exactly 0 (r2 >= re^2
    // also clears the kernel's 1e-5 floor), and a zero weight times a finite
    // mass and velocity adds (+/-)0 to sums that never hold -0.
    void add(const float pos[2], float re, float x, float y, float mass, float vx, float vy, bool finite) {
        const float ex = pos[0] - x;
        const float ey = pos[1] - y;
        const float r2 = ex * ex + ey * ey;
        if (r2 >= re * re && finite) return;
        const float w = kernel::sharp_kernel(r2, re) * mass;
        v[0] += w * vx;
        v[1] += w * vy;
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

}  // namespace

namespace corrector {

void correct(sorter* bins, std::vector<_particle*>& particles, float dt, float re) {
    bins->sort(particles, 0);
    const int count = static_cast<int>(particles.size());
    // Every neighbour, liquid and wall, at the positions just binned; pass 1
    // and pass 2 change none of the copied fields.
    static packed_bins<Neighbour> near;
    near.fill(
        *bins, [](const _particle*) { return true; }, neighbourOf);
    const double far2 = 4.0 * re * re;

    // Parallel: the corrected position goes to the particle's own tmp[0..1];
    // neighbours' positions, masses, types and normals are only read.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type != FLUID) return;
        const float p[2] = {q->pos[0], q->pos[1]};
        float D[2] = {0.0f, 0.0f};
        near.visit_cell(bins->cellIndex(p[0]), bins->cellIndex(p[1]), 1, 1, [&](const Neighbour& o) {
            if (o.self != q) addDisplacement(p, o, dt, re, far2, D);
        });
        q->tmp[0] = p[0] + dt * D[0];
        q->tmp[1] = p[1] + dt * D[1];
    });

    // Parallel: the velocity at the corrected position goes to tmp[2..3].
    // Every neighbour's pos and vel are still the old ones, so the result
    // does not depend on the order of the particles.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type != FLUID) return;
        q->tmp[2] = q->vel[0];
        q->tmp[3] = q->vel[1];
        const float pos[2] = {q->tmp[0], q->tmp[1]};
        VelocitySum sum;
        near.visit_cell(bins->cellIndex(pos[0]), bins->cellIndex(pos[1]), 1, 1, [&](const Neighbour& o) {
            if (o.type == FLUID) sum.add(pos, re, o.x, o.y, o.mass, o.vx, o.vy, o.finite_mass_vel);
        });
        sum.finish(q->tmp + 2);
    });

    // Parallel: each particle takes its own corrected position and velocity.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type != FLUID) return;
        q->pos[0] = q->tmp[0];
        q->pos[1] = q->tmp[1];
        q->vel[0] = q->tmp[2];
        q->vel[1] = q->tmp[3];
    });
}

void resample(sorter* bins, float* pos, float* vel, float re) {
    const float p[2] = {pos[0], pos[1]};
    VelocitySum sum;
    bins->visitNeigboringParticles_cell(bins->cellIndex(p[0]), bins->cellIndex(p[1]), 1, 1, [&](const _particle* q) {
        if (q->type != FLUID) return;
        const bool finite = std::isfinite(q->mass) && std::isfinite(q->vel[0]) && std::isfinite(q->vel[1]);
        sum.add(p, re, q->pos[0], q->pos[1], q->mass, q->vel[0], q->vel[1], finite);
    });
    sum.finish(vel);
}

}  // namespace corrector
