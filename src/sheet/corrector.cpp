// Spring-like position correction with velocity resampling.
#include "sheet/corrector.h"

#include <cmath>
#include <cstdlib>

#include "core/fastmath.h"
#include "core/parallel.h"
#include "grid/kernel.h"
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

// Displacement rate D of one liquid particle from its 3 x 3 neighbourhood,
// read at the positions of the last sort; the caller applies dt * D.
void springDisplacement(const _particle* p, const sorter::list& near, float dt, float re, float D[2]) {
    D[0] = D[1] = 0.0f;
    for (const _particle* q : near) {
        if (q == p) continue;
        const float ex = p->pos[0] - q->pos[0];
        const float ey = p->pos[1] - q->pos[1];
        const float d = brisel::length(ex, ey);
        const float w = kernel::smooth_kernel(d * d, re);
        if (d > coincident_fraction * re) {
            // Float, in this order: weight, then divide by d, then times re.
            // The kernel makes it vanish from d = re on.
            const float s = stiffness * q->mass * w;
            D[0] += ex * s / d * re;
            D[1] += ey * s / d * re;
        } else if (q->type == FLUID) {
            // Offsets in [0, 0.01 re] per axis after dt, never negative;
            // x is drawn before y. Double, stored as float.
            const double scale = re * jitter_fraction / dt;
            D[0] += (std::rand() % 101) * scale / 100;
            D[1] += (std::rand() % 101) * scale / 100;
        } else {
            // A wall particle with normal (0, 0) gives no push.
            const double scale = re * wall_push_fraction / dt;
            D[0] += q->normal[0] * scale;
            D[1] += q->normal[1] * scale;
        }
    }
}

}  // namespace

namespace corrector {

void correct(sorter* bins, std::vector<_particle*>& particles, float dt, float re) {
    bins->sort(particles, 0);
    const int count = static_cast<int>(particles.size());

    // Parallel: the corrected position goes to the particle's own tmp[0..1];
    // neighbours' positions, masses, types and normals are only read.
    brisel::parallel_for(count, [&](int k) {
        static thread_local sorter::list near;
        _particle* q = particles[k];
        if (q->type != FLUID) return;
        bins->getNeigboringParticles_cell(bins->cellIndex(q->pos[0]), bins->cellIndex(q->pos[1]), 1, 1, near);
        float D[2];
        springDisplacement(q, near, dt, re, D);
        q->tmp[0] = q->pos[0] + dt * D[0];
        q->tmp[1] = q->pos[1] + dt * D[1];
    });

    // Parallel: the velocity at the corrected position goes to tmp[2..3].
    // Every neighbour's pos and vel are still the old ones, so the result
    // does not depend on the order of the particles.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type != FLUID) return;
        q->tmp[2] = q->vel[0];
        q->tmp[3] = q->vel[1];
        resample(bins, q->tmp, q->tmp + 2, re);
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
    // Called from parallel loops: one query buffer per thread.
    static thread_local sorter::list near;
    const float saved[2] = {vel[0], vel[1]};
    vel[0] = vel[1] = 0.0f;
    bins->getNeigboringParticles_cell(bins->cellIndex(pos[0]), bins->cellIndex(pos[1]), 1, 1, near);
    float W = 0.0f;
    for (const _particle* q : near) {
        if (q->type != FLUID) continue;
        const float ex = pos[0] - q->pos[0];
        const float ey = pos[1] - q->pos[1];
        const float w = kernel::sharp_kernel(ex * ex + ey * ey, re) * q->mass;
        vel[0] += w * q->vel[0];
        vel[1] += w * q->vel[1];
        W += w;
    }
    if (W != 0.0f) {
        vel[0] /= W;
        vel[1] /= W;
    } else {
        // No liquid in reach: keep the velocity the caller passed in.
        vel[0] = saved[0];
        vel[1] = saved[1];
    }
}

}  // namespace corrector
