// Keyboard and mouse input of the frame driver. They run between steps on
// the event-loop thread and only flip switches, reset, or overwrite `force`.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "core/viewer_input.h"
#include "core/world.h"
#include "grid/sorter.h"

namespace {

void toggle(int& flag) { flag = flag == 0 ? 1 : 0; }

}  // namespace

namespace flip2d {

void keyDown(unsigned char key) {
    if (key == quit_key) std::exit(0);
    switch (key) {
        case 'c': toggle(correction); break;
        case 's': toggle(splitting); break;
        case 'j': toggle(jittered); break;
        case 'p': toggle(stuck_reposition); break;
        case 'r': init(); break;
        default: break;
    }
}

void motion(float x, float y, float dx, float dy) { motion(brisel::defaultWorld(), x, y, dx, dy); }

void motion(brisel::World& w, float x, float y, float dx, float dy) {
    sorter* const sort = w.sort;
    const int n = w.grid.n;
    const int ci = static_cast<int>(std::floor(std::fmin(n - 1, std::fmax(0.0f, n * x))));
    const int cj = static_cast<int>(std::floor(std::fmin(n - 1, std::fmax(0.0f, n * y))));
    // 1/dt as the float the push is scaled by.
    const float inv_dt = 166.66667f;
    sorter::list& near = w.scratch.get<sorter::list>();
    sort->getNeigboringParticles_cell(ci, cj, 1, 1, near);
    for (_particle* q : near) {
        if (std::hypotf(x - q->pos[0], y - q->pos[1]) < 0.5f) {
            q->force[0] = inv_dt * dx;
            q->force[1] = inv_dt * dy;
        }
    }
}

void mouseButton(int state, int x, int y) {
    prev_x = x;
    prev_y = y;
    mstat = state;
}

void mouseMotion(int x, int y) {
    // A window of zero width or height (minimised) has no mapping; pushing
    // then would write infinities into the forces.
    if (mstat == 0 && win_x > 0 && win_y > 0) {
        motion(static_cast<float>(static_cast<double>(x) / win_x),
               static_cast<float>(1.0 - static_cast<double>(y) / win_y),
               static_cast<float>(static_cast<double>(x - prev_x) / win_x),
               static_cast<float>(static_cast<double>(prev_y - y) / win_y));
    }
    prev_x = x;
    prev_y = y;
}

}  // namespace flip2d
