// Mass shares. A particle's mass is the sum of its shares; every share names
// the generation-0 particle it was taken from. Seeded particles are the only
// ones ever removed, and removing one gives each share back to its origin.
//
// Shares are kept exact for good: every share is a whole number of quanta
// of 2^-24 (a scene particle starts with one share of exactly 1) and, since
// all the shares of one origin add up to its mass of 1, no share and no
// partial sum of one origin's shares exceeds 1. Every such
// number is a float (2^-24 is the float spacing just below 1, and finer
// below), so splitting a share into a kept part and its exact remainder,
// merging two shares of one origin and giving a share back are all exact
// float operations: the shares of every origin always add up to exactly 1
// and the liquid's total to exactly its number of scene particles.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/particle.h"

namespace brisel {
class ParticlePool;
}
class sorter;

// mass = sum of mass_list[].m for every non-wall particle (parallel).
void recalculate_mass(std::vector<_particle*>& particles);

namespace sheet {

// The unit in which shares are counted: 2^-24 of a scene particle's mass.
constexpr double share_quantum = 1.0 / 16777216.0;

// The part of share m that its holder keeps when a third of it moves to a
// seeded particle: m * 2/3 rounded to the nearest whole quantum. The third
// that moves is m - keptShare(m), which is exact.
float keptShare(float m);

// Adds m units of origin's mass to `list`: onto the entry of that origin if
// there is one (exact while both are whole quanta), else as a new entry at
// the end. A zero share adds nothing.
void addShare(std::vector<_mass>& list, float m, _particle* origin);

// Every particle marked `remove` with gen > 0 gives each of its shares back
// to the first share of that share's origin, is erased from the list (the
// others keep their order) and destroyed. Returns how many were removed.
// Generation-0 particles are never removed here, so every origin outlives
// the shares pointing at it.
// The records go back to the world's pool.
std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles);
// The same, and the bins (binned by position since the last move) then hold
// what sorting the remaining list would give them.
std::size_t removeMarkedSeeded(brisel::ParticlePool& pool, std::vector<_particle*>& particles, sorter* bins);

}  // namespace sheet
