// The window-pixel side of the mouse: GLUT's button and motion events,
// mapped onto the unit square of the default world.
#include "app/viewer_input.h"
#include "legacy/state.h"
#include "sim/flip2d.h"
#include "legacy/default_world.h"

namespace flip2d {

void mouseButton(int state, int x, int y) {
    prev_x = x;
    prev_y = y;
    mstat = state;
}

void mouseMotion(int x, int y) { mouseMotion(x, y, nullptr); }

void mouseMotion(int x, int y, brisel::World* also) {
    // A window of zero width or height (minimised) has no mapping; pushing
    // then would write infinities into the forces.
    if (mstat == 0 && win_x > 0 && win_y > 0) {
        const float at[4] = {static_cast<float>(static_cast<double>(x) / win_x),
                             static_cast<float>(1.0 - static_cast<double>(y) / win_y),
                             static_cast<float>(static_cast<double>(x - prev_x) / win_x),
                             static_cast<float>(static_cast<double>(prev_y - y) / win_y)};
        motion(at[0], at[1], at[2], at[3]);
        if (also != nullptr) motion(*also, at[0], at[1], at[2], at[3]);
    }
    prev_x = x;
    prev_y = y;
}

}  // namespace flip2d
