// Sheet seeding: new particles at the midpoints of separating pairs in thin
// sheets, thinned out to an even spacing, each taking a third of every share
// of its two parents.
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "parallel/parallel.h"
#include "parallel/parallel_compact.h"
#include "sim/world.h"
#include "bins/kernel.h"
#include "bins/sorter.h"
#include "sheet/obb.h"
#include "sheet/shares.h"
#include "sheet/sheet.h"

namespace {

// Thresholds of a source particle: nearly empty particles seed nothing.
// Compared in double, so the float nearest 0.01 (just below it) fails.
constexpr double min_source_dens = 0.01;
constexpr double min_source_mass = 0.01;
// A pair more than 60 degrees off the sheet's direction is not in the sheet:
// |cos| of the angle to the sheet normal at most one half.
constexpr double max_normal_cosine = 0.5;
// Upper bound of the start marker's density scan.
constexpr double no_density = 9999999.0;
// Radius of the candidate density, in cells of the candidate bins.
constexpr double candidate_radius_cells = 1.5;
_cand* newCandidate(brisel::ParticlePool& pool, _particle* h, _particle* q, const float* m, sorter* bins, float s) {
    _particle* k = pool.create();
    k->pos[0] = m[0];
    k->pos[1] = m[1];
    for (int a = 0; a < 2; ++a) {
        k->vel[a] = (h->vel[a] + q->vel[a]) * 0.5f;
        k->normal[a] = (h->normal[a] + q->normal[a]) * 0.5f;
        k->avg_pos[a] = (h->avg_pos[a] + q->avg_pos[a]) * 0.5f;
        k->sph_press_force[a] =
            static_cast<float>(static_cast<double>(h->sph_press_force[a] + q->sph_press_force[a]) * 0.5);
        k->sph_visc_force[a] =
            static_cast<float>(static_cast<double>(h->sph_visc_force[a] + q->sph_visc_force[a]) * 0.5);
    }
    k->curvature = (h->curvature + q->curvature) * 0.5f;
    k->sph_rest_dens = (h->sph_rest_dens + q->sph_rest_dens) * 0.5f;
    k->sph_dens = (h->sph_dens + q->sph_dens) * 0.5f;
    k->type = FLUID;
    // The left member's generation, one up. Saturates: a wrapped, negative
    // gen would make the child pass for an original particle.
    k->gen = h->gen >= max_generation ? max_generation : static_cast<signed char>(h->gen + 1);
    // Placeholders that only name the parents; the real shares are split
    // off when the candidate is accepted.
    k->mass_list.push_back({0.0f, h});
    k->mass_list.push_back({0.0f, q});
    // dens is reused for the candidate density; tmp[0] keeps the own one.
    k->dens = k->tmp[0] = (h->dens + q->dens) * 0.5f;
    // Not binned itself, but both parents lie within one cell of it.
    k->obb = buildNearbyOBB(bins, k, 2 * s);
    return new _cand{k, nullptr};
}

// A pair is examined only from a liquid particle in a thin sheet that is
// not nearly empty.
bool isSource(const _particle* h, float threshold) {
    return static_cast<double>(h->dens) >= min_source_dens && static_cast<double>(h->mass) >= min_source_mass &&
           h->type == FLUID && h->obb.ratio < threshold;
}

// The candidates of source h, linked in creation order into h->cand (empty
// on entry). Writes only h and the records it creates.
void proposeCandidates(brisel::ParticlePool& pool, _particle* h, sorter* bins, float s) {
    const double min_d2 = (0.8 * s) * 0.8 * s;  // pair at least 0.8 s apart
    const double max_d2 = 12.25 * s * s;        // and less than 3.5 s
    const double clear_d2 = (0.8 * s) * (0.8 * s);  // nothing liquid within 0.8 s of the midpoint
    const float* n = h->obb.axis[1];            // the sheet normal
    _cand** tail = &h->cand;
    bins->visitNeigboringParticles_cell(bins->cellIndex(h->pos[0]), bins->cellIndex(h->pos[1]), 1, 1, [&](_particle* q) {
        if (q->type == WALL) return;
        // Each pair once, from its left member.
        if (!(q->pos[0] > h->pos[0])) return;
        const float dx = q->pos[0] - h->pos[0], dy = q->pos[1] - h->pos[1];
        // The tests are side-effect-free and all must pass, so the cheap
        // distance test runs before the direction test and its hypot.
        const float d2 = dx * dx + dy * dy;
        if (!(d2 > min_d2 && d2 < max_d2)) return;
        const double len = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
        if (std::fabs(dx / len * n[0] + dy / len * n[1]) > max_normal_cosine) return;
        if (!((q->vel[0] - h->vel[0]) * dx + (q->vel[1] - h->vel[1]) * dy > 0)) return;

        const float m[2] = {(h->pos[0] + q->pos[0]) * 0.5f, (h->pos[1] + q->pos[1]) * 0.5f};
        // No liquid particle, h and q included, may sit within 0.8 s of the
        // midpoint.
        bool blocked = false;
        bins->visitNeigboringParticles_cell(bins->cellIndex(m[0]), bins->cellIndex(m[1]), 1, 1, [&](const _particle* g) {
            if (g->type == WALL) return false;
            const float ox = g->pos[0] - m[0], oy = g->pos[1] - m[1];
            blocked = clear_d2 > ox * ox + oy * oy;
            return blocked;
        });
        if (blocked) return;
        *tail = newCandidate(pool, h, q, m, bins, s);
        tail = &(*tail)->next;
    });
}

// Moves every candidate, source by source and in list order, into one list
// and frees the nodes. Only sources have candidates.
void collectCandidates(const std::vector<_particle*>& sources, std::vector<_particle*>& candidates) {
    for (_particle* h : sources) {
        for (_cand* node = h->cand; node != nullptr;) {
            _cand* next = node->next;
            candidates.push_back(node->p);
            delete node;
            node = next;
        }
        h->cand = nullptr;
    }
}

// Takes a third of every share of both parents into the accepted k. The
// parent keeps two thirds rounded to whole quanta and k gets the exact
// rest, so no mass is made or lost; k holds one entry per origin, those of
// the same origin merged into the first (an exact sum of whole quanta).
void splitShares(_particle* k) {
    _particle* parents[2] = {k->mass_list[0].origin, k->mass_list[1].origin};
    k->mass_list.clear();
    for (_particle* parent : parents)
        for (_mass& e : parent->mass_list) {
            const float kept = sheet::keptShare(e.m);
            sheet::addShare(k->mass_list, e.m - kept, e.origin);
            e.m = kept;
        }
}

// The candidate density of every candidate, binned in `bins`.
void densityAmongBinned(std::vector<_particle*>& candidates, sorter* bins) {
    const float radius = static_cast<float>(candidate_radius_cells / bins->n);
    // Neither mass-weighted nor normalised: it only orders the candidates by
    // how crowded they are.
    brisel::parallel_for(static_cast<int>(candidates.size()), [&](int c) {
        _particle* k = candidates[c];
        float sum = 0.0f;
        bins->visitNeigboringParticles_cell(bins->cellIndex(k->pos[0]), bins->cellIndex(k->pos[1]), 1, 1, [&](const _particle* q) {
            if (q->type == WALL) return;
            const float ox = q->pos[0] - k->pos[0], oy = q->pos[1] - k->pos[1];
            sum += kernel::smooth_kernel(ox * ox + oy * oy, radius);
        });
        k->dens = sum;
    });
}

}  // namespace

void compute_density_among_candidates(std::vector<_particle*>& candidates, sorter* bins) {
    bins->sort(candidates, 0);
    densityAmongBinned(candidates, bins);
}

// prev.x <= 0 is the start marker: take the least crowded candidate. Else
// drop every candidate within 0.8 r of prev, take the nearest one closer
// than 2 r, and fall back to the start marker once if there is none.
//
// In the start-marker branch the bins are not rebuilt, so the winner stays
// binned; the next call starts on it, marks it at distance 0 and finds it no
// longer in the list. The bins therefore only ever hold candidates still in
// the list and the one last accepted, never a destroyed record.
_particle* search(brisel::ParticlePool& pool, float* prev, std::vector<_particle*>& candidates, float r,
                  sorter* bins) {
    if (!(prev[0] > 0)) {
        // Strictly below: the first of equal minima wins.
        std::size_t winner = candidates.size();
        float lowest = static_cast<float>(no_density);
        for (std::size_t c = 0; c < candidates.size(); ++c)
            if (candidates[c]->dens < lowest) {
                winner = c;
                lowest = candidates[c]->dens;
            }
        if (winner == candidates.size()) return nullptr;
        _particle* best = candidates[winner];
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(winner));
        return best;
    }

    const double too_close = (0.8 * r) * (0.8 * r);
    const double reach = (2.0 * r) * (2.0 * r);
    _particle* best = nullptr;
    float bestd = 99999.0f;
    const CellBlock block = CellBlock::aroundCell(bins->n, bins->cellIndex(prev[0]), bins->cellIndex(prev[1]), 1, 1);
    bins->visitNeigboringParticles_cell(bins->cellIndex(prev[0]), bins->cellIndex(prev[1]), 1, 1, [&](_particle* q) {
        if (q->type == WALL) return;
        const float ox = q->pos[0] - prev[0], oy = q->pos[1] - prev[1];
        const float d2 = ox * ox + oy * oy;
        if (too_close > d2)
            q->remove = 1;
        else if (reach > d2 && bestd > d2) {
            best = q;
            bestd = d2;
        }
    });
    if (best != nullptr) best->remove = 1;

    // Drop the marked ones, keeping the order of the rest; best leaves the
    // list to be accepted, every other marked candidate is destroyed. Then
    // the bins must hold the list as a fresh binning would, each bin in list
    // order. Every record that left them, the marked ones and a winner of
    // the start marker still binned, lies in the block just walked, and
    // every other bin already holds just its candidates in list order: so
    // only the block's bins are filled again, from the list, which keeps a
    // step's many acceptances from each clearing every bin of a fine grid.
    for (int x = block.x0; x <= block.x1; ++x)
        for (int y = block.y0; y <= block.y1; ++y) bins->cells[x][y].clear();
    std::size_t kept = 0;
    for (_particle* q : candidates) {
        if (!q->remove) {
            candidates[kept++] = q;
            const int x = bins->cellIndex(q->pos[0]), y = bins->cellIndex(q->pos[1]);
            if (x >= block.x0 && x <= block.x1 && y >= block.y0 && y <= block.y1) bins->cells[x][y].push_back(q);
        } else if (q != best) {
            pool.destroy(q);
        }
    }
    candidates.resize(kept);

    if (best == nullptr) {
        float start[2] = {-1.0f, -1.0f};
        best = search(pool, start, candidates, r, bins);
    }
    return best;
}

namespace {

// Bins of the candidates' own, with the main bins' resolution, so that
// candidate density and the search are local queries.
struct SeedingScratch {
    explicit SeedingScratch(int n) : cand_sort(n) {}
    std::vector<_particle*> sources;
    std::vector<_particle*> source_slots;
    std::vector<int> chunk_kept;
    std::vector<_particle*> candidates;
    sorter cand_sort;
    std::vector<int> cand_cells;  // the candidate bins the last seeding filled
};

struct SeedingScratchOf {
    std::unique_ptr<SeedingScratch> scratch;
    SeedingScratch& sized(int n) {
        if (!scratch || scratch->cand_sort.n != n) scratch = std::make_unique<SeedingScratch>(n);
        return *scratch;
    }
};

}  // namespace

namespace sheet {

void keepThinSheet(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float threshold, float a) {
    seedThinSheet(w, bins, particles, threshold, a);
    recalculate_mass(particles);
}

void seedThinSheet(brisel::World& w) { seedThinSheet(w, w.sort, w.particles, thin_ratio, spacing_cells); }

void seedThinSheet(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float threshold, float a) {
    SeedingScratch& scratch = w.scratch.get<SeedingScratchOf>().sized(bins->n);
    brisel::ParticlePool& pool = w.pool;
    // Half a cell for a = 0.5: every distance of the pass is a multiple of it.
    const float s = a / bins->n;

    // Propose (parallel over the sources, in list order): each source links
    // its candidates to itself only.
    // Listed into slots that only grow (sources are few, and a list cut to
    // them and grown again would set its whole tail anew on this thread).
    std::vector<_particle*>& slots = scratch.source_slots;
    const int count = static_cast<int>(particles.size());
    if (slots.size() < particles.size()) slots.resize(particles.size());
    // Every particle's candidate list starts empty (the same both times a
    // particle is asked).
    const int listed = brisel::parallel_compact(
        count, brisel::walk_grain, scratch.chunk_kept,
        [&](int k) {
            particles[k]->cand = nullptr;
            return isSource(particles[k], threshold);
        },
        [&](int k, int at) { slots[at] = particles[k]; });
    std::vector<_particle*>& sources = scratch.sources;
    sources.assign(slots.begin(), slots.begin() + listed);
    // A source's walk (its pairs tested, a direction and a hypot for the
    // close ones) takes about 0.6 us: the grain of a shape fit, so that the
    // few hundred sources of a fine grid share out.
    brisel::parallel_for(static_cast<int>(sources.size()), [&](int k) { proposeCandidates(pool, sources[k], bins, s); },
                         brisel::fit_grain);

    // Collect (serial).
    std::vector<_particle*>& candidates = scratch.candidates;
    candidates.clear();
    collectCandidates(sources, candidates);
    const bool any = !candidates.empty();

    // The candidate bins hold only what the last seeding left there.
    sorter* const cand_sort = &scratch.cand_sort;
    cand_sort->sortFew(candidates, scratch.cand_cells);
    densityAmongBinned(candidates, cand_sort);

    // Accept (serial): every candidate leaves the list either accepted into
    // particles or destroyed by the search.
    float prev[2] = {-1.0f, -1.0f};
    const std::size_t before = particles.size();
    while (!candidates.empty()) {
        _particle* k = search(pool, prev, candidates, s, cand_sort);
        if (k == nullptr) break;
        // The placeholders still name the parents.
        const std::uint64_t key = brisel::childKey(static_cast<std::uint64_t>(w.steps), k->mass_list[0].origin->key,
                                                   k->mass_list[1].origin->key);
        splitShares(k);
        k->dens = k->tmp[0];
        particles.push_back(w.adopt(k));
        k->key = key;
        prev[0] = k->pos[0];
        prev[1] = k->pos[1];
    }
    // The density scan always finds a winner in a non-empty list, so
    // nothing is left; should that ever fail, the rest must not leak.
    for (_particle* q : candidates) pool.destroy(q);
    candidates.clear();

    // The accepted ones join the bins only now: the search reads the bins
    // as they were.
    if (any) bins->append(particles, before);
}

}  // namespace sheet
