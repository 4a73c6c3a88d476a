/*
 * Lets a run continue from a saved state: registers the option, refuses options that clash with
 * it, and lays the given settings over the loaded world. loadStateConflict and given need a
 * finished parse, and applyGiven needs the state already loaded.
 */
#include "app/state_options.h"

#include "app/settings.h"
#include "sim/world.h"
#include "surface/mass_surface.h"

namespace cli {

void addLoadState(CLI::App& app, std::string& path) {
    app.add_option("--load-state", path,
                   "continue the run saved in FILE (the grid and the scene are the state's; the switches, "
                   "the physics options, --surface and --pressure given replace the state's)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [](std::string& value) { return value.empty() ? std::string("the file name is empty") : std::string(); },
            "FILE"));
}

// Asks the parser because a field cannot tell: grid is 40 both by default and after --grid 40. An
// option that was not registered counts as not given.
bool given(const CLI::App& app, const std::string& option) {
    const CLI::Option* o = app.get_option_no_throw(option);
    return o != nullptr && o->count() > 0;
}

std::string loadStateConflict(const CLI::App& app, const std::string& path) {
    if (path.empty()) return std::string();
    for (const char* fixed : {"--grid", "--scene"})
        if (given(app, fixed)) return std::string(fixed) + ": a saved state has its own (given with --load-state)";
    return std::string();
}

}  // namespace cli

namespace brisel {
namespace app {

void applyGiven(World& w, const cli::Simulation& given, bool surface_given) {
    if (!given.pressure.empty())
        w.pressure_solver = given.pressure == "multigrid" ? PressureSolver::multigrid : PressureSolver::ic0;
    const auto apply = [](cli::Switch state, int& flag) {
        if (state != cli::Switch::keep) flag = state == cli::Switch::on ? 1 : 0;
    };
    apply(given.splitting, w.splitting);
    apply(given.correction, w.correction);
    apply(given.jittered, w.jittered);
    apply(given.stuck_reposition, w.stuck_reposition);
    applyPhysics(w, given);
    // Without --surface, mass_surface is false, and going on would turn a state that draws the
    // mass surface to classic.
    if (!surface_given) return;
    const mass_surface::Kind kind = given.mass_surface ? mass_surface::Kind::mass : mass_surface::Kind::classic;
    // Compares with the kind the state had, so this must come before the assignment below; a state
    // that already draws the mass surface keeps the one it has.
    if (kind == mass_surface::Kind::mass && w.surface != kind)
        mass_surface::build(w.mass_surface, w.particles, w.grid.n);
    w.surface = kind;
}

}  // namespace app
}  // namespace brisel
