// Volume that stays: a divergence target for the pressure solve that pushes
// compressed liquid cells apart and draws sparse ones together, towards the
// mass a cell of the scene's packing holds.
#pragma once

#include <cstdint>
#include <vector>

#include "bins/filing.h"

struct _particle;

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

// On a team, the loop that applies a substep's forces files the liquid's
// shares for cellMass while it holds the records, and cellMass then only
// adds them up: a pass over the records a substep fewer. beginShares(w)
// readies the filing for the world's list and says into how many chunks
// the loop cuts the list (as the particle loops cut it), or returns null
// when cellMass works on one thread or no density target is taken; the
// loop calls fileShares(filing, chunk, q) for each particle of its chunk in
// list order, on that chunk's thread; what it files is for the next
// cellMass only (which reads it once). Nothing may move a particle, change
// its mass or type, or change the list between the loop and cellMass.
// The shares are filed before the flags are looked at, which the
// classification of the cells after the loop changes: cellMass keeps a
// share of a wall cell for the particle's own cell as it adds them up.
struct SharesFiling : filing::Cut {
    // A liquid particle's four shares, in 16 bytes: the cells (i0 + a,
    // j0 + b) for a, b in {0, 1}, their bilinear weights' factors and the
    // mass (each share's weight is found from them as it is added, by the
    // same expression as the walk's, so the same bits), and its own cell.
    // i holds 2 (i0 + 1) + (own_i - i0): own_i is i0 or i0 + 1 (i0 >= -1
    // and the grid at most 2^15 - 1 cells a side); j alike.
    struct Spread {
        std::uint16_t i, j;
        float wx, wy, mass;
    };
    int n = 0;
    filing::Lanes<Spread> filed;  // by the columns i0 and i0 + 1
    bool ready = false;
};
SharesFiling* beginShares(brisel::World& w);
void fileShares(SharesFiling& filing, int chunk, const _particle* q);

// Lowers the right-hand side d (the divergence of the liquid cells) by the
// divergence that removes `stiffness` of each liquid cell's density error
// in one substep of dt: a cell denser than the packing gets an outflow, a
// sparser one whose four neighbours are all liquid or wall an inflow (a
// cell at the surface is sparse because it is only partly full, and is
// left alone). The pressure solve then makes the divergence that.
void addDensityTarget(brisel::World& w, double dt);

}  // namespace volume
