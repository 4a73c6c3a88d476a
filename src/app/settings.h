// The simulation's options turned into a world's settings, in one place for
// the window and the headless runner.
#pragma once

#include "app/options.h"
#include "sim/scene_file.h"

namespace brisel {
struct World;

namespace app {

// Reads the scene the options name, laid out on their grid; throws
// scene::Error for a bad name or file.
scene::Description chosenScene(const cli::Simulation& given);

// Sets a world up as the options ask, before its scene is built: the grid
// size, the scene, the pressure solve, the surface kind, the scene's switch
// defaults and then the switches given. The world keeps every setting the
// options leave unset.
// The physics options given (--gravity, --step, --flip, --surface-tension,
// --viscosity, --cfl, --volume-correction) replace the world's values; the
// others stay as they are.
void applyPhysics(World& world, const cli::Simulation& given);

void applyOptions(World& world, const cli::Simulation& given, const scene::Description& chosen);

}  // namespace app
}  // namespace brisel
