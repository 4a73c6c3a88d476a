/*
 * Sorts the command line into arguments for glutInit and arguments for the program, then has CLI11
 * parse the second group straight into the result's options. The split comes first, so CLI11 is
 * not handed the X options in the table. Help, a parse error or a conflict with a loaded state is
 * reported through the result's exit flag, status and message, leaving the printing and exiting to
 * the caller.
 */
#include "viewer/options.h"

#include <CLI/CLI.hpp>

#include <cstring>

#include "app/state_options.h"
#include "sim/constants.h"
#include "sim/scene_file.h"
#include "legacy/default_world.h"

namespace {

// The X options glutInit understands, with whether each takes a value.
struct GlutOption {
    const char* name;
    bool takes_value;
};
const GlutOption glut_options[] = {{"-display", true}, {"-geometry", true}, {"-iconic", false},
                                   {"-indirect", false}, {"-direct", false},  {"-gldebug", false},
                                   {"-sync", false}};

// Matches the whole argument exactly, so "--display" is not taken for "-display". Null means the
// argument is the program's own.
const GlutOption* glutOption(const char* arg) {
    for (const GlutOption& o : glut_options)
        if (std::strcmp(arg, o.name) == 0) return &o;
    return nullptr;
}

}  // namespace

namespace viewer {

const std::vector<std::string>& comparableSwitches() {
    // Built once, on the first call, so the returned reference stays good for later callers.
    static const std::vector<std::string> names = {"splitting", "correction", "jittered", "stuck-reposition"};
    return names;
}

ParseResult parseOptions(int argc, const char* const* argv) {
    ParseResult result;
    result.glut_arguments.push_back(argc > 0 ? argv[0] : "brisel");
    std::vector<std::string> own;
    for (int i = 1; i < argc; ++i) {
        const GlutOption* o = glutOption(argv[i]);
        if (o == nullptr) {
            own.push_back(argv[i]);
            continue;
        }
        result.glut_arguments.push_back(argv[i]);
        // The value goes along unexamined: "-display :0 --paused" leaves only "--paused" for
        // CLI11. A trailing "-display" is passed on alone.
        if (o->takes_value && i + 1 < argc) result.glut_arguments.push_back(argv[++i]);
    }

    CLI::App app{"brisel: a 2D FLIP liquid in a window; drag to push it, keys as listed on screen", "brisel"};
    // CLI11 keeps references to these fields and writes them during the parse, so result must
    // outlive app.
    app.add_flag("--realtime", result.options.realtime,
                 "pace the steps to the wall clock (key t toggles it)");
    app.add_flag("--paused", result.options.paused,
                 "start paused on the scene as set up (space resumes, n steps once)");
    cli::addSimulation(app, result.options.simulation);
    std::string switches;
    for (const std::string& name : comparableSwitches()) switches += (switches.empty() ? "" : ", ") + name;
    app.add_option("--compare", result.options.compare,
                   "two simulations side by side, the switch on at the left and off at the right (" + switches + ")")
        ->check(cli::oneOf(comparableSwitches()));
    cli::addLoadState(app, result.options.load_state);
    app.footer("X options for GLUT: -display DISPLAY, -geometry WxH+X+Y, -iconic, -direct, -indirect, "
               "-gldebug, -sync");
    // CLI11 takes the arguments last to first.
    std::vector<std::string> reversed(own.rbegin(), own.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Unlike a parse error, help does not return here; exit_status stays 0.
        result.exit = true;
        result.message = app.help();
    } catch (const CLI::ParseError& e) {
        result.exit = true;
        result.exit_status = 2;
        result.message = "brisel: " + cli::oneLine(e.what());
        return result;
    }
    result.options.surface_given = cli::given(app, "--surface");
    const std::string conflict = cli::loadStateConflict(app, result.options.load_state);
    // Testing exit first keeps a conflict from replacing the help text and its status.
    if (!result.exit && !conflict.empty()) {
        result.exit = true;
        result.exit_status = 2;
        result.message = "brisel: " + conflict;
    }
    return result;
}

}  // namespace viewer
