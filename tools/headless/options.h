// Command-line options of the headless runner.
#pragma once

#include "app/options.h"
#include "io/export.h"
#include "io/video.h"

#include <string>
#include <vector>

namespace headless {

// A mouse push applied just before step `step` (1-based), in domain units,
// exactly as the window's drag does it through flip2d::motion.
struct Drag {
    int step = 1;
    float x = 0, y = 0, dx = 0, dy = 0;
};

// A switch the user did not set keeps the program's own default.
using Switch = cli::Switch;

// File format of the saved pictures.
enum class FrameFormat { png, bmp };

struct Options {
    int steps = 1000;
    int every = 100;
    int threads = 0;  // 0: the OpenMP runtime's own choice
    cli::Simulation simulation;  // grid, scene, surface, pressure solve, switches
    std::vector<Drag> drags;  // in the order given
    std::string frames;  // empty: no pictures
    int frame_every = 10;
    FrameFormat frame_format = FrameFormat::png;
    // Saved states: continue the one in load_state (empty: set the scene
    // up), save the last state to save_state, and every save_every-th step
    // to save_state with the step in its name (0: never).
    std::string load_state;
    std::string save_state;
    int save_every = 0;
    bool surface_given = false;  // --surface given: it replaces a loaded state's
    // Exports and video: the state of every export_every-th step written to
    // export_folder (empty: none), and a video of the pictures.
    std::string export_folder;
    int export_every = 10;
    brisel::io::Format export_format = brisel::io::Format::vtk;
    std::string video;  // .mp4 or .gif; empty: none
    int video_fps = brisel::io::default_video_fps;
    bool help = false;
};

// Parses argv[1 .. argc-1]. On a bad option or value returns false and sets
// `error` to a one-line message that names the option; `options` is then
// unspecified. "--help" anywhere wins over the other options once all of
// them have been read.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// What --help reports as the defaults and the build's abilities.
struct Defaults {
    bool splitting = true;
    bool correction = true;
    bool jittered = false;
    bool stuck_reposition = true;
    bool pictures = true;  // built with the off-screen renderer
    std::string scenes;  // the built-in scene names, comma-separated
};

// The text printed by --help.
std::string usage(const Defaults& defaults);

}  // namespace headless
