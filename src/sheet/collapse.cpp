// Sheet collapse: seeded particles that are no longer needed, where the
// liquid is dense and round again or two particles nearly coincide, are
// removed on coin flips, and their shares go back to their origins.
#include <cstdlib>
#include <vector>

#include "parallel/parallel.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "sheet/shares.h"
#include "sheet/sheet.h"

namespace {

// Above this density a round seeded particle is surplus. Compared in double.
constexpr double surplus_dens = 0.3;

// A step taken with probability one half: rand() returned an even number.
bool coinFlip(brisel::Random& random) { return random.next() % 2 == 0; }

// Per particle of the list, the coins it takes this pass.
struct CollapseFlips {
    std::vector<unsigned char> of;
};

}  // namespace

namespace sheet {

// Generation-0 particles are never marked, so every origin survives the
// share return.
void collapseThinSheet(brisel::World& w) { collapseThinSheet(w, w.sort, w.particles, thin_ratio, spacing_cells); }

void collapseThinSheet(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float threshold,
                       float a) {
    brisel::Random& random = w.random;
    const int count = static_cast<int>(particles.size());
    const float s = a / bins->n;
    // A tenth of a cell: closer than this, two particles nearly coincide.
    const double merge_d2 = (0.2 * s) * (0.2 * s);
    // Which coin each particle takes, found in parallel; the coins are then
    // flipped on this thread in list order, round ones first, so the stream
    // gives every particle the number it gets on one thread.
    std::vector<unsigned char>& flips = w.scratch.get<CollapseFlips>().of;
    flips.resize(static_cast<std::size_t>(count));
    constexpr unsigned char round_again = 1, crowded = 2;

    // Clears every mark left by earlier passes first. Of a close pair, only
    // the member that joined the world later may leave, so the two never
    // both leave at once, and the choice follows the simulation's history
    // alone.
    const auto lower = [](const _particle* a, const _particle* b) { return a->serial < b->serial; };
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        // Most marks are clear already; only a set one is written, so the
        // record's line is only read (and shared) by this thread, not taken
        // over from the thread that last wrote it.
        if (q->remove != 0) q->remove = 0;
        unsigned char coins = 0;
        if (q->type == FLUID && q->gen > 0 && static_cast<double>(q->dens) > surplus_dens && q->obb.ratio > threshold)
            coins |= round_again;
        if (q->gen != 0)
            // The walk stops at the first close neighbour.
            bins->visitNeigboringParticles_cell(bins->cellIndex(q->pos[0]), bins->cellIndex(q->pos[1]), 1, 1, [&](const _particle* o) {
                if (o->type == WALL || !lower(o, q)) return false;
                const float ox = o->pos[0] - q->pos[0], oy = o->pos[1] - q->pos[1];
                if (!(ox * ox + oy * oy < merge_d2)) return false;
                coins |= crowded;
                return true;
            });
        flips[k] = coins;
    }, brisel::light_grain);
    if (w.keyed_random) {
        // Each particle's coins from its own key: the same whatever other
        // particles flip.
        const std::uint64_t pass = w.nextPass();
        const auto coin = [pass](const _particle* q, brisel::DrawFor purpose) {
            return brisel::keyedDraw(pass, purpose, q->key, 0) % 2 == 0;
        };
        for (int k = 0; k < count; ++k)
            if (((flips[k] & round_again) && coin(particles[k], brisel::DrawFor::collapse_round)) ||
                ((flips[k] & crowded) && coin(particles[k], brisel::DrawFor::collapse_close)))
                particles[k]->remove = 1;
    } else {
        for (int k = 0; k < count; ++k)
            if ((flips[k] & round_again) && coinFlip(random)) particles[k]->remove = 1;
        for (int k = 0; k < count; ++k)
            if ((flips[k] & crowded) && coinFlip(random)) particles[k]->remove = 1;
    }

    // Share return and removal (serial); the bins forget the freed records.
    removeMarkedSeeded(w.pool, particles, bins);
    recalculate_mass(particles);
}

}  // namespace sheet
