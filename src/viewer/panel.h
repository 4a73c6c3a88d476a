// The control panel: a strip at the right of the window, beside the tanks,
// drawn with Dear ImGui when the program is built with it (available()),
// shown and hidden with Tab. Showing it widens the window by its width, so
// the tanks keep their pixels, size and place; a window that cannot grow
// (a window manager that refuses) keeps its size and the tanks shrink to
// what is left beside the panel.
//
// The panel never changes a simulation itself: it is drawn from a State
// the window fills in, and what the user asks for comes back as Requests,
// which the window carries out as it does the same keys.
#pragma once

#include <string>
#include <vector>

#include "stats/stats.h"
#include "app/viewer_input.h"
#include "sim/world.h"

namespace panel {

// Whether this build has the panel (Dear ImGui was found).
bool available();

// Pixels of the window the panel takes at its right while shown.
constexpr int width = 320;

// The physics values the panel shows and sets: the World fields of the
// same names.
struct Physics {
    double gravity[2] = {0.0, -9.8};
    double flip = 0.9;
    double cfl = 0.0;  // 0: one substep a step
    int volume_correction = 0;
    double viscosity = 0.0;
    double surface_tension = 0.0;
};
inline Physics physicsOf(const brisel::World& w) {
    return {{w.gravity[0], w.gravity[1]}, w.flip, w.cfl, w.volume_correction, w.viscosity, w.surface_tension};
}
inline void applyPhysics(const Physics& values, brisel::World& w) {
    w.gravity[0] = values.gravity[0];
    w.gravity[1] = values.gravity[1];
    w.flip = values.flip;
    w.cfl = values.cfl;
    w.volume_correction = values.volume_correction;
    w.viscosity = values.viscosity;
    w.surface_tension = values.surface_tension;
}

// What the panel shows: the first tank's settings (comparing, both share
// them but for the compared switch, whose key is then `compared_key`) and
// the window's state.
struct State {
    int correction = 1;
    int splitting = 1;
    int jittered = 0;
    int stuck_reposition = 1;
    char compared_key = 0;  // 0 when not comparing
    bool mass_surface = false;
    brisel::PressureSolver pressure = brisel::PressureSolver::ic0;
    std::string scene;  // the name or file the scene came from
    int grid = 40;
    Physics physics;  // in force
    flip2d::WindowStatus status;  // pause, pacing and the statistics
};

// What the user asked for in the last frame. Keys are carried out as if
// pressed (switches, 'm', space, 'n', 'r', 't'); a new scene or grid resets.
struct Requests {
    std::vector<unsigned char> keys;
    bool set_pressure = false;
    brisel::PressureSolver pressure = brisel::PressureSolver::ic0;
    bool set_scene = false;  // scene and grid below; the scene is set up anew
    std::string scene;
    int grid = 40;
    // New physics values, in force from the next step (every field).
    bool set_physics = false;
    Physics physics;
};

// One step's figures for the plots: those of brisel-headless's row of the
// step, measured by the same code.
using Sample = headless::Row;

// After the window's GL context exists.
void init();

bool shown();
void setShown(bool shown);

// Adds a step to the plots (they keep the last few hundred), or forgets
// them all (a new scene).
void record(const Sample& sample);
void clearHistory();

// A message under the scene picker (a scene that could not be read), or ""
// to clear it.
void setSceneMessage(const std::string& message);

// Input while shown. Mouse positions are window pixels (y downwards), the
// left edge of the panel at `left`. mouseButton says whether the panel
// takes the press (it lies over the panel); a drag it takes goes on to it
// until the button is released. The keyboard goes to the panel only while
// it edits text (takesKeys).
bool mouseButton(int button, int state, int x, int y, int left);
bool motion(int x, int y);
void passiveMotion(int x, int y, int left);
bool takesKeys();
void keyboard(unsigned char key, bool down);
void special(int key, bool down);

// Draws the panel into the strip from `left` to the window's right edge of
// a w x h window and returns what the user asked for. Leaves the GL state
// as the scene drawing expects it.
Requests draw(const State& state, int left, int w, int h);

// Whether the panel needs another frame soon (input still to hand to it, or
// a widget settling), even while the simulation is paused.
bool wantsFrame();

}  // namespace panel
