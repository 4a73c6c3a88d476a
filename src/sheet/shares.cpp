#include "sheet/shares.h"

#include <cmath>

#include "parallel/parallel.h"
#include "parallel/parallel_compact.h"
#include "sim/world.h"
#include "bins/sorter.h"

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

std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles) {
    return removeMarkedSeeded(pool, particles, nullptr);
}

std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles, sorter* bins) {
    // The marked ones are found by the step's threads, each in the records
    // of its own chunk of the list; usually there are none, and then no
    // record is read again.
    const int count = static_cast<int>(particles.size());
    // The calling thread's lists, which only grow, so a steady population
    // allocates nothing here (the thinning-out calls this every step). Named
    // through references: the loops' other threads must write these, not
    // lists of their own.
    thread_local std::vector<int> marked_slots, chunk_slots;
    std::vector<int>& marked = marked_slots;
    std::vector<int>& chunk_kept = chunk_slots;
    if (marked.size() < particles.size()) marked.resize(particles.size());
    const int removed = brisel::parallel_compact(
        count, brisel::walk_grain, chunk_kept,
        [&](int k) { return particles[k]->remove && particles[k]->gen > 0; },
        [&](int k, int at) { marked[at] = k; });
    if (removed == 0) return 0;
    // All shares go back before any record is freed; origins are
    // generation 0 and never among the removed, so this order is only for
    // clarity. An origin's first entry is its own share, and with whole
    // quanta each addition is exact.
    for (int r = 0; r < removed; ++r)
        for (const _mass& share : particles[marked[r]]->mass_list) share.origin->mass_list.front().m += share.m;
    bool binned = false;
    if (bins != nullptr) {
        std::vector<_particle*> gone(static_cast<std::size_t>(removed));
        for (int r = 0; r < removed; ++r) gone[r] = particles[marked[r]];
        binned = bins->forget(gone);
    }
    for (int r = 0; r < removed; ++r) pool.destroy(particles[marked[r]]);
    int kept = marked[0];
    for (int r = 0; r < removed; ++r) {
        const int end = r + 1 < removed ? marked[r + 1] : count;
        for (int k = marked[r] + 1; k < end; ++k) particles[kept++] = particles[k];
    }
    particles.resize(static_cast<std::size_t>(kept));
    if (bins != nullptr && !binned) bins->sort(particles, 0);
    return static_cast<std::size_t>(removed);
}

}  // namespace sheet
