// Mass shares. A particle's mass is the sum of its shares; every share names
// the generation-0 particle it was taken from. Seeded particles are the only
// ones ever removed, and removing one gives each share back to its origin.
#pragma once

#include <cstddef>
#include <vector>

#include "core/particle.h"

namespace brisel {
class ParticlePool;
}

// mass = sum of mass_list[].m for every non-wall particle (parallel).
void recalculate_mass(std::vector<_particle*>& particles);

namespace sheet {

// Frees a particle record together with its share list.
void destroyParticle(_particle* q);

// Every particle marked `remove` with gen > 0 gives each of its shares back
// to the first share of that share's origin, is erased from the list (the
// others keep their order) and destroyed. Returns how many were removed.
// Generation-0 particles are never removed here, so every origin outlives
// the shares pointing at it.
std::size_t removeMarkedSeeded(std::vector<_particle*>& particles);
// The same, giving the records back to the world's pool.
std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles);

}  // namespace sheet
