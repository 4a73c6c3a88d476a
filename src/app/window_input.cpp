// The window-pixel side of the mouse: GLUT's button and motion events,
// mapped onto the unit square of the default world.
#include "app/viewer_input.h"
#include "legacy/state.h"
#include "sim/flip2d.h"
#include "legacy/default_world.h"
#include "sim/world.h"
#include "transfer/obstacles.h"

namespace flip2d {

void mouseButton(int state, int x, int y) {
    prev_x = x;
    prev_y = y;
    mstat = state;
}

void mouseMotion(int x, int y) { mouseMotion(x, y, nullptr); }

namespace {

bool holding = false;
brisel::World* holding_also = nullptr;

// The unit-square point under window pixel (x, y); false without a mapping.
bool domainPoint(int x, int y, double& px, double& py) {
    if (win_x <= 0 || win_y <= 0) return false;
    px = static_cast<double>(x) / win_x;
    py = 1.0 - static_cast<double>(y) / win_y;
    return true;
}

}  // namespace

void obstacleButton(int state, int x, int y, brisel::World* also) {
    double px, py;
    const bool mapped = domainPoint(x, y, px, py);
    if (state == 0 && mapped) {
        holding = obstacles::grab(brisel::defaultWorld(), px, py);
        holding_also = also;
        if (also != nullptr) obstacles::grab(*also, px, py);
    } else if (state != 0) {
        obstacles::release(brisel::defaultWorld());
        if (holding_also != nullptr) obstacles::release(*holding_also);
        holding = false;
        holding_also = nullptr;
    }
    prev_x = x;
    prev_y = y;
}

bool draggingObstacle() { return holding; }

void mouseMotion(int x, int y, brisel::World* also) {
    if (holding) {
        double px, py;
        if (domainPoint(x, y, px, py)) {
            obstacles::drag(brisel::defaultWorld(), px, py);
            if (holding_also != nullptr) obstacles::drag(*holding_also, px, py);
        }
        prev_x = x;
        prev_y = y;
        return;
    }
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
