// Entry points of the frame driver, used by the viewer, the headless runner
// and the tests. The forms without a world act on the default world.
#pragma once

namespace brisel {
struct World;
}

namespace flip2d {

// Builds (or rebuilds) the scene: grids and bins on first use, max_dens,
// 660 liquid and 245 wall particles, wall normals.
void init();
void init(brisel::World& world);

// One simulation step of dt = 0.006, with the drawing hook called after the
// velocity update and before advection.
void display();
void display(brisel::World& world);

// Keyboard: toggles the switches, resets on 'r', quits on the quit key.
void keyDown(unsigned char key);
// The same for one world (the window's second world when it compares).
void keyDown(brisel::World& world, unsigned char key);

// Mouse push in domain units: sets force = (dx, dy) / dt on the particles of
// the 3 x 3 cells under (x, y).
void motion(float x, float y, float dx, float dy);
void motion(brisel::World& world, float x, float y, float dx, float dy);

// The viewer installs a function that draws the current state; the step
// calls it at its drawing point. Null (the default) draws nothing.
using DrawHook = void (*)();
void setDrawHook(DrawHook hook);

// An observer of the step's stages, for measuring their cost: called with
// null when a step starts and with a stage's name when that stage ends.
// Null (the default) observes nothing.
using StageHook = void (*)(const char* stage);
void setStageHook(StageHook hook);

// The key that ends the program: Esc, or 'e' in the Windows variant.
constexpr unsigned char quit_key =
#ifdef BRISEL_WINDOWS_VARIANT
    'e';
#else
    27;
#endif

}  // namespace flip2d

// Creates one particle (jittered when `jittered` is set and it is liquid)
// and appends it to `particles`.
void pushParticle(float* pos, float* vel, char type);
void pushParticle(brisel::World& world, float* pos, float* vel, char type);
