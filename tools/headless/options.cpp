/*
 * Turns the command line into an Options object and builds the help text. parseOptions binds
 * options to the fields of Options in a CLI11 app, and one parse then checks the values and stores
 * them. Rules between two options, such as a companion given without the option it belongs to, are
 * tested after the parse, because they depend on what was given and not on its order. Failures
 * come back as false with a message, which main prints before it exits with status 2, with nothing
 * run. usage works apart from the parse and gets the switch defaults and scene names from its
 * caller.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "app/options.h"
#include "app/state_options.h"
#include "sim/constants.h"
#include "legacy/default_world.h"

namespace headless {

namespace {

// Whole numbers are plain decimal digits: no sign, no exponent, no
// fraction, so "1e3", "+5", "-1" and "2.0" are all refused.
bool parseWhole(const std::string& text, long long& value) {
    // Eighteen digits reach at most 999999999999999999, which is below the long long limit of
    // about 9.2e18, so the conversion below cannot overflow and needs no errno check. Leading
    // zeros count towards the length. Callers still have to apply their own range.
    if (text.empty() || text.size() > 18) return false;
    // strtoll would skip leading blanks, take a sign and stop quietly at the first foreign
    // character. Looking at the whole text first rules all of that out, so no end pointer is
    // needed.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The caller's value is written only once the text has passed, so a refused text leaves it as
    // it was.
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Any finite number: strtof reports ERANGE for results below the smallest
// normal float (1.2e-38) too, which are subnormal or zero and finite; a
// result too large for a float is infinite and refused.
bool parseFloat(const std::string& text, float& value) {
    // Without this test an empty text would pass as 0: strtof reads nothing, sets no error and
    // leaves end at the start, which is also the end of an empty text.
    if (text.empty()) return false;
    // strtof sets errno on an error but does not clear it on success, so a value left by an
    // earlier call could refuse a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    // The end pointer must have reached the end of the text, which refuses "1.5x". "1e-40" may
    // report ERANGE but is finite and passes, while "1e39" overflows to infinity and fails. "inf"
    // and "nan" convert without an error, so only isfinite stops them. A refused text may still
    // have changed value.
    return (errno == 0 || errno == ERANGE) && end == text.c_str() + text.size() && std::isfinite(value);
}

// STEP,X,Y,DX,DY: a whole STEP of at least 1 and four finite numbers.
bool parseDrag(const std::string& text, Drag& drag, std::string& why) {
    // Fields are split first and converted afterwards, so a wrong number of fields gets its own
    // message, ahead of any complaint about a single number.
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline reports no empty field after a final comma. With "3,0.5,0.5,0.1,0," it would find
    // five fields and the stray comma would go unnoticed; the added field makes six, which is
    // refused. An empty field in the middle, as in "3,,0.5,0,0", is already kept by getline and
    // fails later as a number.
    if (!text.empty() && text.back() == ',') fields.push_back("");
    if (fields.size() != 5) {
        why = "expected STEP,X,Y,DX,DY";
        return false;
    }
    // Read as long long so that a step such as 3000000000 can be compared with INT_MAX before it
    // is narrowed. Step 0 is refused because pushes are applied just before a step, and the first
    // step a run can perform is 1.
    long long step = 0;
    if (!parseWhole(fields[0], step) || step < 1 || step > INT_MAX) {
        why = "STEP must be a whole number of at least 1";
        return false;
    }
    // The range test above makes this cast exact. From here on drag is being filled, so a failure
    // in a later field leaves it half set and the caller must drop it.
    drag.step = static_cast<int>(step);
    // The order of these pointers is the order of the fields after STEP: k = 0 reads fields[1]
    // into x, and k = 3 reads fields[4] into dy.
    float* coords[4] = {&drag.x, &drag.y, &drag.dx, &drag.dy};
    for (int k = 0; k < 4; ++k) {
        if (!parseFloat(fields[k + 1], *coords[k])) {
            why = "X, Y, DX and DY must be finite numbers";
            return false;
        }
    }
    return true;
}

// ---- exports and video ------------------------------------------------------
// --export DIR with --export-every and --export-format, --video FILE with
// --video-fps; the companions are refused without the option they belong to.
struct ExportOptions {
    // The CLI11 app owns the options these pointers refer to, so they are good only while that app
    // lives. They are kept for their count() after the parse: the stored values cannot show
    // whether an option was given or left at its default.
    CLI::Option* every = nullptr;
    CLI::Option* format = nullptr;
    CLI::Option* fps = nullptr;
};

// The app keeps references to the fields of options and writes to them during the parse, so
// options must stay in place until the parse is over. The returned handles go to
// checkExportOptions afterwards.
ExportOptions addExportOptions(CLI::App& app, Options& options) {
    // CLI11 by default refuses a single-value option that is given twice. With this policy the
    // later one wins: "--export-every 5 --export-every 20" leaves 20. The option is returned again
    // so that the calls can be nested.
    const auto last = [](CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
    ExportOptions added;
    // A CLI11 validator answers with an empty string to accept and with a message to refuse. An
    // empty folder name has to be refused, because main and checkExportOptions read an empty
    // export_folder as "no export asked for".
    last(app.add_option("--export", options.export_folder)
             ->check(CLI::Validator(
                 [](std::string& value) { return value.empty() ? std::string("the folder name is empty") : std::string(); },
                 "DIR")));
    // The lower bound matters to the step loop, which takes the step number modulo this value; 0
    // would be a division by zero.
    added.every = last(app.add_option("--export-every", options.export_every)->check(cli::count(1, INT_MAX)));
    added.format = last(app.add_option_function<std::string>(
                                "--export-format",
                                [&options](const std::string& value) {
                                    // The last branch needs no test of its own, since the oneOf
                                    // check lets only the three names through. A format added to
                                    // that list must get a branch here too, or it would silently
                                    // become vtk.
                                    options.export_format = value == "ply"   ? brisel::io::Format::ply
                                                            : value == "csv" ? brisel::io::Format::csv
                                                                             : brisel::io::Format::vtk;
                                })
                            ->check(cli::oneOf({"vtk", "ply", "csv"})));
    last(app.add_option("--video", options.video)
             ->check(CLI::Validator(
                 [](std::string& value) {
                     // kind only receives the result that videoKindOf hands back; the check uses
                     // nothing but its yes or no. Emptiness is tested first so that an empty name
                     // gets its own message instead of one about its ending.
                     brisel::io::VideoKind kind;
                     if (value.empty()) return std::string("the file name is empty");
                     return brisel::io::videoKindOf(value, kind) ? std::string()
                                                                 : "'" + value + "' does not end in .mp4 or .gif";
                 },
                 "FILE")));
    added.fps = last(app.add_option("--video-fps", options.video_fps)
                         ->check(cli::count(brisel::io::min_video_fps, brisel::io::max_video_fps)));
    return added;
}

// Runs after the parse, so "--export-every 5 --export out" is as good as the reverse order. The
// first row of the table that is broken supplies the message, and later ones are not looked at.
bool checkExportOptions(const ExportOptions& added, const Options& options, std::string& error) {
    const struct {
        CLI::Option* option;
        // A reference, so the table looks at the strings in options without copying them; it does
        // not outlive this call.
        const std::string& needs;
        const char* text;
    } companions[] = {{added.every, options.export_folder, "--export-every: only meaningful together with --export"},
                      {added.format, options.export_folder, "--export-format: only meaningful together with --export"},
                      {added.fps, options.video, "--video-fps: only meaningful together with --video"}};
    for (const auto& c : companions) {
        // count() tells how often the option stood on the command line, so writing out the default
        // value without the main option is refused as well, while an untouched default is not.
        if (c.option->count() > 0 && c.needs.empty()) {
            error = c.text;
            return false;
        }
    }
    return true;
}

}  // namespace

bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    // Starts from the defaults even when the caller passes a used object. The --drag setter
    // appends, so old pushes would otherwise be kept.
    options = Options();
    CLI::App app{"brisel-headless", "brisel-headless"};
    // Only --help asks for help (-h is refused as an unknown option), and it
    // wins only once every other option has been read and checked.
    app.set_help_flag();
    app.add_flag("--help", options.help);
    cli::addSimulation(app, options.simulation);
    const auto last = [](CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
    // --steps may be 0 (only the set-up row); the other counts start at 1.
    last(app.add_option("--steps", options.steps)->check(cli::count(0, INT_MAX)));
    last(app.add_option("--every", options.every)->check(cli::count(1, INT_MAX)));
    // main sets the OpenMP thread count only for a value above 0, so with a lower bound of 1 a
    // given value can never be mistaken for "leave it to the runtime".
    last(app.add_option("--threads", options.threads)->check(cli::count(1, INT_MAX)));
    // The handle is kept for the companion check after the parse, as the number alone does not
    // show whether the user gave it.
    CLI::Option* frame_every = last(app.add_option("--frame-every", options.frame_every)->check(cli::count(1, INT_MAX)));
    last(app.add_option("--frames", options.frames)
             ->check(CLI::Validator(
                 [](std::string& value) { return value.empty() ? std::string("the folder name is empty") : std::string(); },
                 "DIR")));
    CLI::Option* frame_format =
        last(app.add_option_function<std::string>(
                    "--frame-format",
                    [&options](const std::string& value) {
                        options.frame_format = value == "png" ? FrameFormat::png : FrameFormat::bmp;
                    })
                 ->check(cli::oneOf({"png", "bmp"})));
    // Pushes in the order given; each one checked as it is read.
    app.add_option_function<std::vector<std::string>>(
           "--drag",
           [&options](const std::vector<std::string>& values) {
               // take_all hands over the values of all --drag options in one call, in command-line
               // order. Since extra arguments are not allowed, each --drag takes just one value,
               // and in "--drag A B" the B is reported as unexpected instead of being read as a
               // second push.
               for (const std::string& value : values) {
                   Drag drag;
                   std::string why;
                   // ValidationError is a CLI11 ParseError, so throwing it here leaves the parse
                   // and ends in the handler below, with the offending value in the message. The
                   // half-filled drag is dropped with it.
                   if (!parseDrag(value, drag, why)) throw CLI::ValidationError("--drag", "'" + value + "': " + why);
                   // The list is not sorted by step. main scans all of it before each step, so
                   // pushes for the same step are applied in the order given here.
                   options.drags.push_back(drag);
               }
           })
        ->allow_extra_args(false)
        ->take_all();
    // Saved states.
    cli::addLoadState(app, options.load_state);
    last(app.add_option("--save-state", options.save_state)
             ->type_name("FILE")
             ->check(CLI::Validator(
                 [](std::string& value) { return value.empty() ? std::string("the file name is empty") : std::string(); },
                 "FILE")));
    // main saves intermediate states only for a value above 0 and uses it as a divisor, so any
    // value accepted here turns them on.
    CLI::Option* save_every = last(app.add_option("--save-every", options.save_every)->check(cli::count(1, INT_MAX)));
    const ExportOptions exports = addExportOptions(app, options);
    // CLI11 takes the arguments last to first.
    std::vector<std::string> arguments;
    // For "brisel-headless --steps 5" this builds {"5", "--steps"}. The loop stops at 1 to leave
    // out the program name; without arguments the list is empty and the defaults stand.
    for (int k = argc - 1; k >= 1; --k) arguments.push_back(argv[k]);
    // Messages keep the argument's bytes; the program escapes them when it
    // prints the message.
    try {
        // Checks and setters run inside this call, so after an exception options may be partly
        // filled and should not be used.
        app.parse(arguments);
    } catch (const CLI::ExtrasError&) {
        // These are the arguments no option took; only the first is reported. This handler has to
        // come before the one for ParseError, which is the base class and would catch the
        // exception too.
        const std::vector<std::string> rest = app.remaining();
        const std::string name = rest.empty() ? std::string() : rest.front();
        // rfind with position 0 can match only at the start, so it is a test for a leading "--"
        // that does not search the rest of the name.
        error = (name.rfind("--", 0) == 0 ? "unknown option " : "unexpected argument ") + name;
        return false;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // The stored surface alone cannot show whether the user chose it. main passes this flag to
    // applyGiven when it goes on from a saved state.
    options.surface_given = cli::given(app, "--surface");
    // Help skips the rules between options but not the checks of single values: "--help
    // --save-every 5" prints the help, while "--help --steps x" has already failed in the parse.
    if (options.help) return true;
    if (save_every->count() > 0 && options.save_state.empty()) {
        error = "--save-every: only meaningful together with --save-state";
        return false;
    }
    // An empty text means no conflict. The assignment also clears whatever error held before, so a
    // parse that gets past this line and succeeds leaves error empty.
    error = cli::loadStateConflict(app, options.load_state);
    if (!error.empty()) return false;
    if (frame_every->count() > 0 && options.frames.empty()) {
        error = "--frame-every: only meaningful together with --frames";
        return false;
    }
    if (frame_format->count() > 0 && options.frames.empty()) {
        error = "--frame-format: only meaningful together with --frames";
        return false;
    }
    // The last group of rules decides the result, and sets error itself if one is broken.
    return checkExportOptions(exports, options, error);
}

std::string usage(const Defaults& defaults) {
    // Returns std::string, not a character pointer, because two string literals cannot be joined
    // with + and the text below needs a string on one side of each.
    auto state = [](bool on) { return on ? std::string("on") : std::string("off"); };
    // Adjacent literals are merged before any + is applied, so only the inserted values split the
    // text. Those are the scene names and the four switch defaults; the other defaults and ranges
    // are written out by hand, and a change to Options or to a check above has to be repeated
    // here.
    std::string text =
        "Usage: brisel-headless [options]\n"
        "Runs the brisel liquid simulation without a window and prints one CSV row\n"
        "for step 0 (the scene as set up), every K-th step and the last step.\n"
        "\n"
        "Options:\n"
        "  --steps N              steps to run (default 1000; 0 prints only step 0)\n"
        "  --every K              print every K-th step (default 100, at least 1)\n"
        "  --scene NAME|FILE      the scene: a built-in name (" + defaults.scenes + ")\n"
        "                         or a scene file (JSON; see docs/scenes.md); default\n"
        "                         dam-break\n"
        "  --grid N               cells per side of the grid, 16 to 256 (default 40); the\n"
        "                         scene keeps its size in the unit square and every\n"
        "                         length given in cells follows the cell size, so a\n"
        "                         finer grid has about 660 (N/40)^2 liquid particles\n"
        "  --pressure ic0|multigrid\n"
        "                         the pressure solve: conjugate gradients preconditioned\n"
        "                         with incomplete Cholesky (ic0) or with a multigrid\n"
        "                         cycle (multigrid: about the same iterations at every\n"
        "                         grid size, parallel; pressures differ from ic0 in the\n"
        "                         last digits); default ic0 up to --grid 64, multigrid\n"
        "                         above\n"
        "  --cfl C                split every step (0.006 s) into equal substeps that move\n"
        "                         a liquid particle at most C cells each (C above 0),\n"
        "                         counted from the fastest liquid particle at the step's\n"
        "                         start, at most 64; default: none at --grid 40 (a step\n"
        "                         is one substep), 1 at every other grid\n"
        "  --volume-correction on|off\n"
        "                         in every substep's pressure solve, push liquid cells\n"
        "                         denser than the scene's packing apart and draw sparser\n"
        "                         enclosed ones together; default off at --grid 40, on\n"
        "                         at every other grid\n"
        "  --gravity GX,GY        gravity in domain units per second squared (default\n"
        "                         the scene's, else 0,-9.8)\n"
        "  --step S               time of one step in seconds, above 0, at most 0.1\n"
        "                         (default the scene's, else 0.006)\n"
        "  --flip R               FLIP share of the velocity update, 0 (PIC) to 1\n"
        "                         (default the scene's, else 0.9)\n"
        "  --surface-tension S    strength of the colour-field surface tension, at least\n"
        "                         0 (default the scene's, else 0: off)\n"
        "  --viscosity V          kinematic viscosity, at least 0, solved implicitly\n"
        "                         (default the scene's, else 0: off)\n"
        "  --threads T            threads of the parallel loops (default: the OpenMP\n"
        "                         runtime's, e.g. OMP_NUM_THREADS; ignored by a serial build)\n"
        "  --splitting on|off     sheet seeding (default " + state(defaults.splitting) + ")\n"
        "  --correction on|off    position correction (default " + state(defaults.correction) + ")\n"
        "  --jittered on|off      jitter of the liquid block's particles (default " + state(defaults.jittered) + ")\n"
        "  --stuck-reposition on|off\n"
        "                         repositioning of stuck particles (default " + state(defaults.stuck_reposition) + ")\n"
        "  --drag STEP,X,Y,DX,DY  just before step STEP (from 1), push the particles\n"
        "                         around (X, Y) by (DX, DY) in domain units, as a mouse\n"
        "                         drag in the window does; repeatable, applied in order\n"
        "  --surface classic|mass the liquid region drawn and measured: classic, the\n"
        "                         particle shapes' surface (default), or mass, the liquid\n"
        "                         at the area its mass stands for; the area column\n"
        "                         measures the one selected\n"
        "  --frames DIR           save the picture of every K-th step as\n"
        "                         DIR/frame_NNNNNN.png (the step with 6 digits, or as\n"
        "                         many as the last step has), 500 x 500 pixels,\n"
        "                         drawn by the window's drawing code at the point of the\n"
        "                         step where the window draws (after the velocity update,\n"
        "                         before the particles move); the overlay text is left\n"
        "                         out, as it needs the window's GLUT font. DIR is made\n"
        "                         if missing.\n"
        "  --frame-every K        with --frames: every K-th step (default 10, at least 1)\n"
        "  --frame-format png|bmp with --frames: PNG (default; 8-bit RGB) or uncompressed\n"
        "                         24-bit BMP files (frame_NNNNNN.bmp)\n"
        "  --save-state FILE      save the state of the last step to FILE (also when a\n"
        "                         signal stops the run), to go on with --load-state\n"
        "  --save-every K         with --save-state: also save every K-th step, to FILE\n"
        "                         with the step in its name (run_000300.state from\n"
        "                         run.state; 6 digits, or as many as the last step has)\n"
        "  --load-state FILE      go on from the state saved in FILE: steps, rows and\n"
        "                         --drag steps count on from its step, whose row comes\n"
        "                         first; the grid and the scene are the state's (--grid\n"
        "                         and --scene are refused), the switches, the physics\n"
        "                         options, --surface and --pressure given replace the\n"
        "                         state's. A file that is\n"
        "                         not a whole, undamaged state of a version this\n"
        "                         program reads is refused (exit status 2)\n"
        "  --export DIR           write the state after every K-th step into DIR (made\n"
        "                         if missing): in vtk, particles_NNNNNN.vtp (the\n"
        "                         particles), grid_NNNNNN.vti (p, L, SL, A and the\n"
        "                         velocity at the cell centres), surface_NNNNNN.vtp\n"
        "                         (the outline of the liquid drawn) and brisel.pvd,\n"
        "                         the ParaView collection of them all, brought up to\n"
        "                         date after every step exported; see docs/exporting.md\n"
        "  --export-every K       with --export: every K-th step (default 10, at least 1)\n"
        "  --export-format vtk|ply|csv\n"
        "                         with --export: VTK XML files (default), or the\n"
        "                         particles alone as binary PLY or as CSV\n"
        "                         (particles_NNNNNN.ply or .csv)\n"
        "  --video FILE           record the pictures --frames draws as a video: FILE\n"
        "                         ending in .mp4 (H.264) or .gif, made by the ffmpeg\n"
        "                         program; frame k shows the step nearest to k / fps\n"
        "                         seconds of simulated time (--step, 0.006 s), so the\n"
        "                         video plays in real time; frame 0 is the scene as set up\n"
        "  --video-fps F          with --video: frames a second, 1 to 240 (default 30)\n"
        "  --help                 print this text and exit\n"
        "\n"
        "Columns: step, particles (all), liquid, seeded (liquid with gen != 0), wall,\n"
        "mass (sum of the liquid's mass shares, in units of one scene particle's mass),\n"
        "fluid_cells, area (of the region drawn\n"
        "as liquid, in units of the unit square), max_speed (largest liquid speed),\n"
        "cg_iterations (of the step's pressure solve), step_ms (wall time of the step,\n"
        "without the time spent saving its picture), regions (connected pieces of the\n"
        "region drawn as liquid, where polygons of the drawing that touch are one\n"
        "piece: 1 while the liquid is whole, more where it has torn), area_ratio (area\n"
        "over the area the liquid's mass covers packed as at the start, one unit of\n"
        "mass per (half a cell)^2: 1 when drawn at its true size, more when drawn\n"
        "thicker), nonfinite (values the step found not finite and held back: particle\n"
        "velocities or positions kept at their last finite state, grid faces at their\n"
        "value before the pressure update; 0 in a sound run, and the first step with\n"
        "any says so once on standard error), substeps (of the step), front (largest x\n"
        "of a liquid particle), depth (mean height of the liquid surface over the\n"
        "floor's columns: in each column of cells the liquid cells that follow the floor\n"
        "without a gap, up to a quarter cell above the highest liquid particle in the\n"
        "last of them; spray above a gap does not count). Step 0 prints 0 for the\n"
        "values a step has not yet computed (area, cg_iterations, step_ms, regions,\n"
        "area_ratio, nonfinite, substeps).\n"
        "\n"
        "Exit status: 0 on success, 2 for a bad option or value, an unusable --frames,\n"
        "--export or --save-state folder, a --video file that cannot be made, or a\n"
        "state that cannot be loaded (nothing is run), 1 if a picture, an export, the\n"
        "video or a state cannot be made or saved or the figures cannot be written\n"
        "(the run stops there), 130 or 143 when SIGINT or SIGTERM stopped the run\n"
        "(after the step it was in, whose row is printed) or its set-up (at once,\n"
        "nothing printed).\n";
    // Appended at the end so that the list of options reads the same in both kinds of build. main
    // is what refuses the two options there, with the status of a usage error.
    if (!defaults.pictures) text += "\nThis build has no picture support: --frames and --video are refused.\n";
    return text;
}

}  // namespace headless
