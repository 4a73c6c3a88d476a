// The command-line options both programs share (the simulation's: grid,
// scene, surface, pressure solve and the four switches), defined once and
// parsed with CLI11, with the refusals both keep: counts are digits only,
// values come from fixed lists, and every message is one line that names
// the option.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace cli {

// A switch the user did not set keeps the program's own (or the scene's)
// default.
enum class Switch { keep, on, off };

struct Simulation {
    int grid = 40;                    // cells per side
    std::string scene = "dam-break";  // built-in name or scene file
    bool mass_surface = false;        // --surface mass
    std::string pressure;             // "ic0" or "multigrid"; empty: the world's default
    Switch splitting = Switch::keep;
    Switch correction = Switch::keep;
    Switch jittered = Switch::keep;
    Switch stuck_reposition = Switch::keep;
    double cfl = 0.0;  // --cfl; 0: not given (the scene's, else the grid's default)
    Switch volume_correction = Switch::keep;
    // The scene's physics, overridden: each is used only when given.
    bool gravity_given = false;
    double gravity[2] = {0.0, -9.8};  // --gravity GX,GY
    double step = 0.0;                // --step; 0: not given
    double flip = -1.0;               // --flip; below 0: not given
    double surface_tension = -1.0;    // --surface-tension; below 0: not given
    double viscosity = -1.0;          // --viscosity; below 0: not given
};

// A whole number written with digits only (no sign, no exponent, no
// spaces), from `least` to `most`.
CLI::Validator count(long long least, long long most);
// A finite number above 0, written as a plain decimal (digits with at most
// one point, or an exponent: 0.5, 2, 1e-1).
CLI::Validator positive();
// A finite number from `least` (or above it) to `most`, written as a plain
// decimal.
CLI::Validator between(double least, double most, bool above_least = false);
// Two such numbers separated by a comma, "GX,GY".
CLI::Validator pairOf(double most_size);
// Reads what pairOf accepted.
void readPair(const std::string& text, double out[2]);
// One of `names`, exactly.
CLI::Validator oneOf(const std::vector<std::string>& names);

// Adds the simulation's options to `app`. The help gives each switch's
// default as a world starts with it (brisel::SwitchDefaults).
void addSimulation(CLI::App& app, Simulation& options);

// "on" for a switch that is not 0, "off" for 0.
std::string onOff(int flag);

// A message with every byte outside printable ASCII written as a C escape
// (\n, \t, \r, \x1b, ...) and every backslash doubled, so that a message
// that quotes an argument or a scene file stays on one line and cannot
// drive the terminal. Both programs print every message through it.
std::string oneLine(const std::string& what);

}  // namespace cli
