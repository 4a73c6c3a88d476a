// The end of every step: move liquid particles through the grid, keep them
// in the box and off walls, then delete (seeded) or reposition (original)
// particles that are stuck in or stranded next to walls. Leaves the bins
// (sort, by position) holding every particle where it is, in list order.
#pragma once

#include <cstdint>
#include <vector>

#include "bins/sorter.h"
#include "sim/particle.h"

namespace brisel {
class Random;
struct World;
}  // namespace brisel

// Returns whether it may have left a liquid particle with a position or
// velocity that is not finite; false means it left none.
bool advect_particle(brisel::World& world);
// advect_particle for particles that a pass before it has already moved
// through the grid velocity, each liquid particle by exactly the move
// advect_particle makes (see blendFlipPic in src/sim/step.cpp): the
// obstacles move, and the liquid is kept off the walls and out of them.
// Returns what advect_particle returns.
bool advect_moved(brisel::World& world);
// The same without the move: every liquid particle where it now is is kept
// in the box and off the walls, and the stuck and stranded ones are dealt
// with, for particles that something other than the grid velocity moved.
// Sorts the bins first; leaves them as advect_particle does, and returns
// what it returns.
bool keep_off_walls(brisel::World& world);
// The first pass of the binning that the push out of the walls starts
// with, made on a team by the loop that moves the liquid (sorter::Filing),
// in the world's scratch memory. Ready from that move until the push-out
// bins the list by it; nothing may move a particle in between.
struct MoveFiling {
    sorter::Filing filing;
    bool ready = false;
};
// Fisher–Yates with the world's rand() stream: for k = 1 … size-1, swap k
// with rand() % (k+1).
void my_rand_shuffle(brisel::Random& random, std::vector<_ipos>& list);
// The same with keyed draws: swap k with keyedDraw(pass, stuck_cells, 0, k)
// % (k+1), so the order depends on the pass and the list's length only.
void keyedShuffle(std::uint64_t pass, std::vector<_ipos>& list);
