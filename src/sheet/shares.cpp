#include "sheet/shares.h"

#include "core/parallel.h"
#include "core/world.h"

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

void destroyParticle(_particle* q) { brisel::defaultWorld().pool.destroy(q); }

std::size_t removeMarkedSeeded(std::vector<_particle*>& particles) {
    return removeMarkedSeeded(brisel::defaultWorld().pool, particles);
}

std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles) {
    // All shares go back before any record is freed; origins are
    // generation 0 and never among the removed, so this order is only for
    // clarity.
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
