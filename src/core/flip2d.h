// Entry points of the frame driver, used by the viewer, the headless runner
// and the tests.
#pragma once

namespace flip2d {

// Builds (or rebuilds) the scene: grids and bins on first use, max_dens,
// 660 liquid and 245 wall particles, wall normals.
void init();

// One simulation step of dt = 0.006, with the drawing hook called after the
// velocity update and before advection.
void display();

// Keyboard: toggles the switches, resets on 'r', quits on the quit key.
void keyDown(unsigned char key);

// Mouse push in domain units: sets force = (dx, dy) / dt on the particles of
// the 3 x 3 cells under (x, y).
void motion(float x, float y, float dx, float dy);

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

namespace flip2d {
// Viewport and view for a window of w x h pixels (defined by the viewer).
void reshape(int w, int h);
}  // namespace flip2d
