// Spring-like position correction that spreads liquid particles evenly,
// with velocities resampled at the corrected positions.
#pragma once

#include <vector>

#include "sim/particle.h"

class sorter;
namespace brisel {
struct World;
}

namespace corrector {

// Pushes liquid particles apart within radius re, separates coincident ones
// by a small random offset, pushes those on wall particles along the wall
// normal, then resamples their velocities.
// With the random numbers and scratch memory of one world. With `binned`, the bins already hold every particle of the list where it is,
// in list order (as the advection leaves them), and are not made anew.
// Returns whether it gave a liquid particle a position or velocity that is
// not finite; it changes no other particle.
bool correct(brisel::World& world, sorter* bins, std::vector<_particle*>& particles, float dt, float re,
             bool binned = false);
// The step's correction of the world's particles, on the bins the
// advection leaves.
bool correct(brisel::World& world);
// vel = sharp-kernel, mass-weighted mean velocity of the liquid particles
// in the 3 x 3 cells around pos; unchanged when there are none.
void resample(sorter* bins, float* pos, float* vel, float re);

}  // namespace corrector
