// Volume that stays: a divergence target for the pressure solve that pushes
// compressed liquid cells apart and draws sparse ones together, towards the
// mass a cell of the scene's packing holds.
#pragma once

namespace brisel {
struct World;
}

namespace volume {

// Mass a cell holds in the scene's packing: unit-mass particles half a cell
// apart, 2 x 2 to a cell, at every grid size.
constexpr float rest_cell_mass = 4.0f;
// Share of a cell's density error the target removes in one substep.
constexpr double stiffness = 0.5;
// The largest relative density error the target acts on; a cell with more
// (a splash piled into a corner) is corrected at this rate.
constexpr double largest_error = 0.5;

// Mass of the liquid particles around every cell centre (n x n into
// `mass`, alloc2D layout): each particle's mass spread over the four
// nearest cell centres by bilinear weights, the share of a centre in a wall
// cell or outside the box kept by the particle's own cell, so that a
// packing against a wall counts as full. Reads the flags A of the world;
// every cell sums its shares in list order, on any number of threads.
void cellMass(brisel::World& w, float** mass);

// Lowers the right-hand side d (the divergence of the liquid cells) by the
// divergence that removes `stiffness` of each liquid cell's density error
// in one substep of dt: a cell denser than the packing gets an outflow, a
// sparser one whose four neighbours are all liquid or wall an inflow (a
// cell at the surface is sparse because it is only partly full, and is
// left alone). The pressure solve then makes the divergence that.
void addDensityTarget(brisel::World& w, double dt);

}  // namespace volume
