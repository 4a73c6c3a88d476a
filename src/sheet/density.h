// Density and smoothed position of every particle from its neighbours in
// the global bins, normalised by max_dens.
#pragma once

void compute_average_position_density();
