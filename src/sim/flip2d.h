// Entry points of the frame driver, used by the viewer, the headless runner
// and the tests. The forms without a world, which act on the default world,
// are in legacy/default_world.h.
#pragma once

namespace brisel {
struct World;
}
struct _particle;

namespace flip2d {

// Builds (or rebuilds) the scene: grids and bins on first use, max_dens,
// 660 liquid and 245 wall particles, wall normals.
void init(brisel::World& world);

// One simulation step of dt = 0.006, with the drawing hook called after the
// velocity update and before advection.
void display(brisel::World& world);

// The surface a picture of the world as it stands shows (SL, and the mass
// surface when that is drawn), computed as a step computes it before it
// draws: for a scene just set up, which no step has drawn yet. Changes
// nothing else a step reads (every step recomputes the densities, shapes
// and bins it uses), so the steps after it are the same as without it.
void surfaceOfSetUp(brisel::World& world);

// Keyboard: toggles the switches, resets on 'r', quits on the quit key.
void keyDown(brisel::World& world, unsigned char key);

// Mouse push in domain units: sets force = (dx, dy) / dt on the particles of
// the 3 x 3 cells under (x, y).
void motion(brisel::World& world, float x, float y, float dx, float dy);

// The key that ends the program: Esc, or 'e' in the Windows variant.
constexpr unsigned char quit_key =
#ifdef BRISEL_WINDOWS_VARIANT
    'e';
#else
    27;
#endif

}  // namespace flip2d

// Creates one particle (jittered when the world's `jittered` is set and it
// is liquid) and appends it to the world's particles.
void pushParticle(brisel::World& world, float* pos, float* vel, char type);
// Makes q an original of unit mass (generation 0, its only share its own)
// at (x, y) with velocity (vx, vy), and appends it to the world's
// particles. The scene's layout and the sources make their particles so.
void setOriginal(brisel::World& world, _particle* q, float x, float y, float vx, float vy, char type);
