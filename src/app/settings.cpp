#include "app/settings.h"

#include "sim/world.h"
#include "surface/mass_surface.h"

namespace brisel {
namespace app {

namespace {

void apply(cli::Switch state, int& flag) {
    if (state != cli::Switch::keep) flag = state == cli::Switch::on ? 1 : 0;
}

// Records a mass surface holds before it grows; reserved before the scene's
// particles exist, so that a run with the mass surface is the classic one's
// in everything but the region drawn.
constexpr int mass_surface_records = 16384;

}  // namespace

void applyPhysics(World& w, const cli::Simulation& given) {
    if (given.cfl > 0.0) w.cfl = given.cfl;
    apply(given.volume_correction, w.volume_correction);
    if (given.gravity_given) {
        w.gravity[0] = given.gravity[0];
        w.gravity[1] = given.gravity[1];
    }
    if (given.step > 0.0) w.step = given.step;
    if (given.flip >= 0.0) w.flip = given.flip;
    if (given.surface_tension >= 0.0) w.surface_tension = given.surface_tension;
    if (given.viscosity >= 0.0) w.viscosity = given.viscosity;
}

scene::Description chosenScene(const cli::Simulation& given) { return scene::find(given.scene, given.grid); }

void applyOptions(World& w, const cli::Simulation& given, const scene::Description& chosen) {
    if (given.grid != w.grid.n) w.resize(given.grid);
    w.scene = chosen;
    if (!given.pressure.empty())
        w.pressure_solver = given.pressure == "multigrid" ? PressureSolver::multigrid : PressureSolver::ic0;
    applySceneSwitches(w);
    apply(given.splitting, w.splitting);
    apply(given.correction, w.correction);
    apply(given.jittered, w.jittered);
    apply(given.stuck_reposition, w.stuck_reposition);
    applyPhysics(w, given);
    if (given.mass_surface) {
        w.surface = mass_surface::Kind::mass;
        mass_surface::reserve(w.mass_surface, w.grid.n, mass_surface_records);
    }
}

}  // namespace app
}  // namespace brisel
