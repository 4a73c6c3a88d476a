// Command-line options of the window program. GLUT's own X options
// (-display, -geometry, ...) are set aside for glutInit; the rest are the
// program's.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

namespace viewer {

struct Options {
    bool realtime = false;  // pace the steps to the wall clock
    bool paused = false;    // start paused on the scene as set up
    cli::Simulation simulation;  // grid, scene, surface, pressure, switches
    std::string compare;    // a switch shown on (left) and off (right), or empty
    std::string load_state;  // a saved state to go on from, or empty
    bool surface_given = false;  // --surface given: it replaces a loaded state's
};

// The switches --compare accepts, by their option names.
const std::vector<std::string>& comparableSwitches();

struct ParseResult {
    Options options;
    // 0: run; otherwise the exit status (0 after --help, 2 for a bad option).
    int exit_status = 0;
    bool exit = false;
    // The --help text, or the one-line message of a bad option.
    std::string message;
    // argv[0] and the arguments meant for glutInit, in their order.
    std::vector<std::string> glut_arguments;
};

ParseResult parseOptions(int argc, const char* const* argv);

}  // namespace viewer
