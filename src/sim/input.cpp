// What a user does to a world between steps: keys that flip its switches
// or reset it, and pushes that overwrite the `force` of the particles under
// the cursor.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "sim/world.h"
#include "surface/mass_surface.h"
#include "bins/sorter.h"

namespace {

void toggle(int& flag) { flag = flag == 0 ? 1 : 0; }

// Between the classic surface and the liquid at its true size. The mass
// surface is built at once, so that a paused picture shows it too.
void toggleSurface(brisel::World& w) {
    if (w.surface == mass_surface::Kind::mass) {
        w.surface = mass_surface::Kind::classic;
        return;
    }
    w.surface = mass_surface::Kind::mass;
    mass_surface::build(w.mass_surface, w.particles, w.grid.n);
}

}  // namespace

namespace flip2d {

void keyDown(brisel::World& w, unsigned char key) {
    if (key == quit_key) std::exit(0);
    switch (key) {
        case 'c': toggle(w.correction); break;
        case 's': toggle(w.splitting); break;
        case 'j': toggle(w.jittered); break;
        case 'p': toggle(w.stuck_reposition); break;
        case 'r': init(w); break;
        case 'm': toggleSurface(w); break;
        default: break;
    }
}

void motion(brisel::World& w, float x, float y, float dx, float dy) {
    // A push with a coordinate that is not a number or infinite has no
    // meaning and would poison every velocity it reaches.
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(dx) && std::isfinite(dy))) return;
    sorter* const sort = w.sort;
    const int n = w.grid.n;
    const int ci = static_cast<int>(std::floor(std::fmin(n - 1, std::fmax(0.0f, n * x))));
    const int cj = static_cast<int>(std::floor(std::fmin(n - 1, std::fmax(0.0f, n * y))));
    // 1/dt as the float the push is scaled by.
    // At any other step length, 1/step rounded to float.
    const float inv_dt = w.step == 0.006 ? 166.66667f : static_cast<float>(1.0 / w.step);
    float force[2] = {inv_dt * dx, inv_dt * dy};
    // A faster push keeps its direction and is slowed to the limit; the
    // size is taken in double, where no finite push overflows.
    const double fx = static_cast<double>(inv_dt) * dx, fy = static_cast<double>(inv_dt) * dy;
    const double speed = std::hypot(fx, fy);
    const double max_push_speed = brisel::maxPushSpeed(w.grid);
    if (speed > max_push_speed) {
        force[0] = static_cast<float>(fx / speed * max_push_speed);
        force[1] = static_cast<float>(fy / speed * max_push_speed);
    }
    sorter::list& near = w.scratch.get<sorter::list>();
    sort->getNeigboringParticles_cell(ci, cj, 1, 1, near);
    for (_particle* q : near) {
        if (std::hypotf(x - q->pos[0], y - q->pos[1]) < 0.5f) {
            q->force[0] = force[0];
            q->force[1] = force[1];
        }
    }
}

}  // namespace flip2d
