#include "sheet/shares.h"

#include <cmath>

#include "core/parallel.h"
#include "core/world.h"

namespace {

// The holder keeps two thirds of a share: the double 2/3 that the product
// is taken with.
constexpr double kept_fraction = 0.6666666666666666;

}  // namespace

void recalculate_mass(std::vector<_particle*>& particles) {
    brisel::parallel_for(static_cast<int>(particles.size()), [&](int k) {
        _particle* q = particles[k];
        if (q->type == WALL) return;
        float sum = 0.0f;
        for (const _mass& share : q->mass_list) sum += share.m;
        q->mass = sum;
    }, brisel::light_grain);
}

namespace sheet {

float keptShare(float m) {
    // The product in double, its number of quanta rounded to the nearest
    // whole (ties to even). For a kept part of 1/2 or more the float spacing
    // is the quantum, so this is the float the product rounds to: a first
    // split of a whole share keeps exactly the float 2/3.
    const double quanta = std::nearbyint(static_cast<double>(m) * kept_fraction / share_quantum);
    return static_cast<float>(quanta * share_quantum);
}

void addShare(std::vector<_mass>& list, float m, _particle* origin) {
    if (m == 0.0f) return;
    for (_mass& e : list)
        if (e.origin == origin) {
            e.m += m;
            return;
        }
    list.push_back({m, origin});
}

void destroyParticle(_particle* q) { brisel::defaultWorld().pool.destroy(q); }

std::size_t removeMarkedSeeded(std::vector<_particle*>& particles) {
    return removeMarkedSeeded(brisel::defaultWorld().pool, particles);
}

std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles) {
    // All shares go back before any record is freed; origins are
    // generation 0 and never among the removed, so this order is only for
    // clarity. An origin's first entry is its own share, and with whole
    // quanta each addition is exact.
    for (_particle* q : particles) {
        if (!q->remove || q->gen <= 0) continue;
        for (const _mass& share : q->mass_list) share.origin->mass_list.front().m += share.m;
    }
    std::size_t kept = 0, removed = 0;
    for (_particle* q : particles) {
        if (q->remove && q->gen > 0) {
            pool.destroy(q);
            ++removed;
        } else {
            particles[kept++] = q;
        }
    }
    particles.resize(kept);
    return removed;
}

}  // namespace sheet
