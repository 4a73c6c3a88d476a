// Thin-sheet preservation: seeding new particles into stretching thin
// sheets and removing surplus seeded particles again, with mass kept exact
// through per-particle share lists.
#pragma once

#include <vector>

#include "sim/particle.h"

class sorter;
namespace brisel {
class ParticlePool;
struct World;
}

namespace sheet {

// A sheet is thin where a particle's shape has a ratio of spreads below
// this; seeded particles are spaced half a cell apart.
constexpr float thin_ratio = 0.2f;
constexpr float spacing_cells = 0.5f;

// Seeds particles at the midpoints of separating pairs in thin sheets
// (ratio < threshold), spaced a cells apart, then recounts every mass from
// its shares; with the world's pool, random stream and scratch.
void keepThinSheet(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float threshold,
                   float a);
// The same seeding without the final recount, for a caller that recounts
// the masses itself before any is read (the frame step, whose thinning-out
// ends with a recount).
void seedThinSheet(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float threshold, float a);
// The step's seeding of the world's particles (thin_ratio, spacing_cells).
void seedThinSheet(brisel::World& world);
// Removes, on coin flips, seeded particles that are dense and round again
// or that nearly coincide with another particle.
void collapseThinSheet(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float threshold,
                       float a);
// The step's thinning-out of the world's particles.
void collapseThinSheet(brisel::World& world);

}  // namespace sheet

// Bins the candidates and sets each one's dens to its (unweighted) kernel
// sum over the candidates nearby.
void compute_density_among_candidates(std::vector<_particle*>& candidates, sorter* bins);
// Picks the next candidate to accept after prev and removes it from the list.
// The bins must be as compute_density_among_candidates or the previous search
// of the same walk left them: only the bins around prev are brought up to date.
// Left-out candidates go back to `pool`.
_particle* search(brisel::ParticlePool& pool, float* prev, std::vector<_particle*>& candidates, float r,
                  sorter* bins);
