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

// Seeds particles at the midpoints of separating pairs in thin sheets
// (ratio < threshold), spaced a / N apart. A and b are unused.
void keepThinSheet(char** A, sorter* bins, std::vector<_particle*>& particles, float threshold,
                   float a, float b);
void keepThinSheet(brisel::World& world, char** A, sorter* bins, std::vector<_particle*>& particles,
                   float threshold, float a, float b);
// The same seeding without the final recount of every particle's mass from
// its shares, for a caller that recounts them itself before any mass is
// read (the frame step, whose thinning-out ends with a recount).
void seedThinSheet(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float threshold, float a);
// Removes, on coin flips, seeded particles that are dense and round again
// or that nearly coincide with another particle. A is unused.
void collapseThinSheet(char** A, sorter* bins, std::vector<_particle*>& particles, float threshold,
                       float a);
void collapseThinSheet(brisel::World& world, char** A, sorter* bins, std::vector<_particle*>& particles,
                       float threshold, float a);

}  // namespace sheet

// Bins the candidates and sets each one's dens to its (unweighted) kernel
// sum over the candidates nearby.
void compute_density_among_candidates(std::vector<_particle*>& candidates, sorter* bins);
// Picks the next candidate to accept after prev and removes it from the list.
// The bins must be as compute_density_among_candidates or the previous search
// of the same walk left them: only the bins around prev are brought up to date.
_particle* search(float* prev, std::vector<_particle*>& candidates, float r, sorter* bins);
// The same, giving the left-out candidates back to `pool`.
_particle* search(brisel::ParticlePool& pool, float* prev, std::vector<_particle*>& candidates, float r,
                  sorter* bins);
