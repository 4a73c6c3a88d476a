// The window-pixel side of the mouse, shared by the GLUT callbacks and the
// tests: pixel positions (y downwards) mapped onto the unit square.
#pragma once

#include <cstddef>
#include <string>

namespace brisel {
struct World;
}

namespace flip2d {

// A button event of any button: remembers the position and GLUT's state
// (0 = pressed).
void mouseButton(int state, int x, int y);
// Motion with a button held: while the last button event was a press,
// pushes with the displacement since the last event; always remembers the
// position.
void mouseMotion(int x, int y);
// The same push also given to a second world, at the same domain point.
void mouseMotion(int x, int y, brisel::World* also);
// The right button: a press takes hold of the obstacle under the cursor
// (in a scene without obstacles, a disc appears there), motion while it is
// held drags it, a release lets go. In `also` too, at the same point.
void obstacleButton(int state, int x, int y, brisel::World* also = nullptr);
// Whether the right button holds an obstacle (motion then drags it, and
// pushes no liquid).
bool draggingObstacle();

// Text of overlay row n (0 … 9), empty for rows without text.
std::string overlayRow(int n);
constexpr int overlay_rows = 10;

// What the window itself adds to the overlay: its pause and pacing state
// and the figures of the step on screen.
struct WindowStatus {
    bool paused = false;
    bool realtime = false;
    bool behind = false;  // paced, but the machine cannot keep up
    long step = 0;        // steps since the scene was set up
    double steps_per_second = 0.0;
    bool rate_known = false;  // a step since the window started or resumed
    std::size_t particles = 0;
    int seeded = 0;
    double mass = 0.0;  // the liquid's mass shares, summed
    bool mass_surface = false;  // the liquid drawn at its true size
    std::string scene;          // the scene's name
    int grid = 40;              // cells per side
    int substeps = 1;           // of the last step
    double step_time = 0.006;   // simulated seconds a step (the scene's or --step's)
    double cfl = 0.0;           // cells a substep may move a particle; 0: no limit
    bool volume_correction = false;
    bool recording = false;     // a video is being recorded (key v)
};

// Text of window row n (0 … window_rows - 1), drawn below the rows above
// as overlay row overlay_rows + n: the window's own keys, then a row of
// statistics.
std::string windowRow(int n, const WindowStatus& status);
constexpr int window_rows = 9;

}  // namespace flip2d
