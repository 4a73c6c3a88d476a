// Sources and drains: liquid that joins the tank and liquid that leaves it,
// with the mass each carries counted exactly (World::mass_in, massOut).
#pragma once

namespace brisel {
struct World;
}

namespace sources {

// Whether the world's scene has sources or drains.
bool any(const brisel::World& world);

// At the start of a step: every liquid particle inside a drain leaves, with
// all its shares; then every active source is filled. A source is active
// while the time since the set-up lies in [start, stop); it fills each
// lattice point of the scene's packing (half a cell apart) inside it, not
// in a wall cell, with no liquid particle within a quarter cell, with a new
// original particle (generation 0, mass 1, its own share), and gives every
// liquid particle inside it the source's velocity. Drained originals whose
// shares live on elsewhere are kept as records out of the tank
// (World::drained); those whose shares have all come home are freed.
void drainAndFill(brisel::World& world);

// Frees the drained records and sets the counts to 0 (a new scene).
void reset(brisel::World& world);

}  // namespace sources
