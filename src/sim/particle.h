// The particle record and its companions. Plain data: every pass reads and
// writes the fields directly.
#pragma once

#include <cstdint>
#include <vector>

// Cell flags in `A`; FLUID and WALL double as the particle `type`.
enum : signed char { AIR = 0, FLUID = 1, WALL = -1 };

struct _particle;

// One mass share: `m` units of mass taken from the generation-0 particle
// `origin`. Origins are never removed between resets, so the pointer stays
// valid as long as the share exists.
struct _mass {
    float m = 0.0f;
    _particle* origin = nullptr;
};

// The anisotropic shape of a particle: principal axes (axis[0] the larger
// spread, axis[1] the smaller one, the sheet normal in a sheet), the box
// extents along each axis, the normalised spreads and their ratio.
struct _OBB {
    float axis[2][2] = {{0, 0}, {0, 0}};
    float lo[2] = {0, 0};
    float hi[2] = {0, 0};
    float scale[2] = {0, 0};
    float ratio = 0.0f;
};

// Node of the per-particle list of candidates that one seeding pass creates.
struct _cand {
    _particle* p = nullptr;
    _cand* next = nullptr;
};

// A cell index pair, for lists of cells visited in random order.
struct _ipos {
    int i = 0;
    int j = 0;
};

// The fields lie on four cache lines by who writes them during a step, so
// that a pass over the bins, which a team runs band by band of columns,
// does not fetch lines that the passes over the list, which it runs chunk
// by chunk of the list, have just written, and the other way round: a line
// written on one thread is read on another only where the pass needs the
// written fields themselves (the transfer to the grid reads the positions
// and velocities).
struct alignas(64) _particle {
    // Written by the passes over the list: gravity and the pushes, the
    // velocity update, the move, the push out of the walls, the mass recount
    // and the stuck marks.
    float pos[2] = {0, 0};
    float vel[2] = {0, 0};
    float force[2] = {0, 0};  // velocity increment since the last step (gravity, mouse push)
    float flip_vel[2] = {0, 0};  // scratch of the FLIP/PIC update
    // The last state the step knows to be finite, taken after its velocity
    // update: what a particle goes back to when a later pass gives it a
    // non-finite position or velocity, so that the value never reaches
    // another particle or the grid.
    float held_pos[2] = {0, 0};
    float held_vel[2] = {0, 0};
    float mass = 0.0f;  // sum of mass_list[].m once recalculated
    char remove = 0;    // per-pass mark; meaningless between passes
    // Written by the passes over the bins at the step's start (the density
    // and the shapes) and read by the surface and the sheet passes.
    alignas(64) float dens = 0.0f;  // density relative to a regular packing (1.0)
    float avg_pos[2] = {0, 0};      // smoothed position, the centre of the shape
    float curvature = 0.0f;
    _OBB obb;
    // Read by every pass, written when the particle joins or its shares
    // change.
    alignas(64) signed char type = 0;  // FLUID or WALL
    signed char gen = 0;  // 0 for scene particles, parent's gen + 1 (saturating) for seeded ones
    float normal[2] = {0, 0};  // wall particles: outward wall normal or (0, 0)
    std::vector<_mass> mass_list;
    // Order in which the particle joined its world (1, 2, …): decides which
    // of two close seeded particles the collapse may remove, so that the
    // choice follows the simulation's own history, never where the records
    // happen to lie in memory.
    std::uint64_t serial = 0;
    // What the keyed random draws of this particle are keyed by (see
    // brisel::keyedDraw): the mixed serial when it joins, for a scene
    // particle its place in the scene's layout, for a seeded one its parents
    // and step. It depends on the particle alone, never on the other
    // particles of the world, so that they do not change its numbers.
    std::uint64_t key = 0;
    // Seldom used.
    alignas(64) float tmp[4] = {0, 0, 0, 0};  // per-pass scratch
    _cand* cand = nullptr;                    // candidates seeded next to this particle; null outside seeding
    float sph_rest_dens = 0.0f;
    float sph_dens = 0.0f;
    float sph_press = 0.0f;
    float sph_press_force[2] = {0, 0};
    float sph_visc_force[2] = {0, 0};
};

// The largest generation a seeded particle can have: `gen` is a signed byte
// and saturates here instead of wrapping to a negative value, which would
// make a seeded particle pass for an original one.
constexpr signed char max_generation = 127;
