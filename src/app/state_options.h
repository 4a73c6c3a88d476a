// The options of saved states that both programs share: --load-state FILE
// continues a saved run, which then fixes the grid and the scene.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "app/options.h"

namespace cli {

// Adds --load-state FILE to `app`.
void addLoadState(CLI::App& app, std::string& path);

// After parsing: with a state to load, --grid and --scene are refused (the
// state has both); returns the one-line message, or empty when there is
// nothing to refuse.
std::string loadStateConflict(const CLI::App& app, const std::string& path);

// Whether `option` (e.g. "--surface") was given: with a state to load, the
// options given replace what the state holds.
bool given(const CLI::App& app, const std::string& option);

}  // namespace cli

namespace brisel {
struct World;

namespace app {

// Sets a loaded world up as the options given ask: the pressure solve, the
// switches, the physics options, and the surface drawn when `surface_given` (a mass surface the
// state did not draw is built from the particles as they stand, as the
// window's key 'm' builds it). Every other setting stays the state's.
void applyGiven(World& world, const cli::Simulation& given, bool surface_given);

}  // namespace app
}  // namespace brisel
