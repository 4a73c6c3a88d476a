// Density and smoothed position of every particle from its neighbours in
// the global bins, normalised by max_dens.
#pragma once

namespace brisel {
struct World;
}
// For one world: its bins, particles, max_dens and scratch.
void compute_average_position_density(brisel::World& world);
