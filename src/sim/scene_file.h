// Scene descriptions: what liquid and which walls a scene starts with, in
// domain units of the unit square, so that one description serves every
// grid size. Read from JSON files written by hand; the built-in scenes are
// such files, compiled into the program.
//
// A scene file:
//   {
//     "name": "drop",
//     "description": "A round drop falls into a shallow pool.",
//     "liquid": [
//       {"shape": "box", "min": [0, 0], "max": [1, 0.12]},
//       {"shape": "disc", "centre": [0.5, 0.6], "radius": 0.1, "velocity": [0, -1]}
//     ],
//     "walls": [{"shape": "disc", "centre": [1, 0], "radius": 0.3}],
//     "switches": {"splitting": true, "correction": true,
//                  "jittered": false, "stuck_reposition": true},
//     "physics": {"cfl": 1, "volume_correction": true}
//   }
// Only "liquid" is required. The wall ring one cell wide around the tank is
// always there and is not written in the file.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/constants.h"

namespace scene {

// The grid sizes (cells per side) a scene can be laid out on.
constexpr int min_grid = 16;
constexpr int max_grid = 256;
// The grid on which a file is checked when no other is given.
constexpr int default_grid = 40;
// The fastest a scene's liquid may start, in domain units per second: the
// fastest a mouse push moves it (brisel::push_cells_per_step cells a step)
// on the default grid, 16.7. The same on every grid, so that a file that
// runs on one grid runs on all of them; the push limit of the finest grid
// (2.6 at 256 cells) is slower than the built-in obstacle scene's throw.
constexpr double max_speed = brisel::maxPushSpeed(brisel::Grid{default_grid});

enum class Shape { box, disc };

// An axis-aligned box [min, max] or a disc (centre, radius), with the
// initial velocity of the liquid it holds (walls do not move). Numbers are
// kept as the file gives them, in double precision.
struct Region {
    Shape shape = Shape::box;
    double min[2] = {0, 0};
    double max[2] = {0, 0};
    double centre[2] = {0, 0};
    double radius = 0;
    double velocity[2] = {0, 0};
};

// Switch defaults of a scene; unset ones keep the program's own value.
struct Switches {
    std::optional<bool> splitting;
    std::optional<bool> correction;
    std::optional<bool> jittered;
    std::optional<bool> stuck_reposition;
};

// Settings of the simulation a scene asks for; unset ones keep the
// program's own value for the grid.
struct Physics {
    std::optional<double> cfl;  // most cells a liquid particle crosses in a substep, above 0
    std::optional<bool> volume_correction;
    std::optional<std::array<double, 2>> gravity;  // acceleration, domain units / s^2
    std::optional<double> step;                    // time of one step (s), above 0
    std::optional<double> flip;                    // FLIP share of the velocity update, 0 ... 1
    std::optional<double> surface_tension;         // strength, at least 0 (0: off)
    std::optional<double> viscosity;               // kinematic, domain units^2 / s, at least 0 (0: off)
};

// The largest gravity a scene may ask for (domain units / s^2) and the
// longest step (s): beyond them no grid of this size follows the liquid.
constexpr double max_gravity = 1000.0;
constexpr double max_step = 0.1;

// A region kept full of liquid moving at its velocity while the time lies
// in [start, stop).
struct Source {
    Region region;  // its velocity is the liquid's
    double start = 0.0;
    double stop = std::numeric_limits<double>::infinity();
};

// A moving solid. Its centre (the box's middle, the disc's centre) follows
// `path`, keyframes (t, x, y) increasing in t, linear between them, held
// before the first and after the last; or, without a path, moves from
// `start` at `velocity` until its shape meets a side of the tank, where it
// stops. The region gives the shape and its size (its own place is the
// start when neither path nor start is given).
struct Keyframe {
    double t, x, y;
};
struct Obstacle {
    Region region;
    std::vector<Keyframe> path;
    double start[2] = {0, 0};
    double velocity[2] = {0, 0};
};

struct Description {
    std::string name;         // one word, shown by the overlay
    std::string description;  // one line
    std::string origin;       // the file it came from, for messages
    std::vector<Region> liquid;
    std::vector<Region> walls;
    Switches switches;
    Physics physics;
    std::vector<Source> sources;
    std::vector<Region> drains;
    std::vector<Obstacle> obstacles;
};

// A region's centre: the middle of a box, the centre of a disc.
void centreOf(const Region& r, double out[2]);
// Whether (x, y) lies inside the region moved so that its centre is at
// (cx, cy): strictly inside a box, hypot < radius for a disc.
bool contains(const Region& r, double cx, double cy, double x, double y);

// Why a scene was refused, "FILE: what is wrong". The text keeps the bytes
// of the path and of what it quotes from the file as they are (a key may
// hold a line break or a NUL, which what() would end at): print text()
// through the programs' escaping (cli::oneLine), which makes it one line.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : std::runtime_error(text), text_(text) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Reads a description from JSON text; `origin` names the file in messages.
// The result has passed every check: the liquid is also laid out on `grid`
// cells per side and must leave particles in every liquid region there.
// Throws Error; nothing half-read is ever returned. `grid` must lie in
// [min_grid, max_grid] (std::invalid_argument otherwise).
Description parse(const std::string& text, const std::string& origin, int grid = default_grid);
// The same from a file.
Description load(const std::string& path, int grid = default_grid);

// Checks a description made otherwise (a saved world's) by the rules a
// file's must meet, on `grid` cells per side: name, description, where the
// regions lie, every number finite, walls and drains without velocity,
// the physics within their bounds, sources that start at 0 or later and
// stop after they start, obstacle paths with rising times inside the tank
// and no faster than a scene may move, particles in every liquid region.
// Throws Error, naming d.origin.
void check(const Description& d, int grid);

// The built-in scenes, by name, in alphabetical order.
std::vector<std::string> built_in_names();
// A scene by built-in NAME or by FILE path. An argument with a path
// separator or ending in ".json" is a file; otherwise a built-in name,
// then NAME.json in the source tree's and the installed scenes folders.
Description find(const std::string& name_or_path, int grid = default_grid);

// One particle of a laid-out scene.
struct Particle {
    float pos[2];
    float vel[2];
};

// A scene on a grid of n x n cells (cell size 1/n): the liquid on a lattice
// half a cell apart (2 x 2 particles per cell), appended column by column,
// bottom to top, without the particles that fall in wall cells; and one
// wall particle at the centre of every wall cell, column by column.
struct Layout {
    std::vector<Particle> liquid;
    std::vector<Particle> walls;
    // Per liquid region of the description: lattice points the region
    // holds, and of those the ones outside wall cells.
    std::vector<int> region_points;
    std::vector<int> region_kept;
};

// Pure: the same description and n always give the same layout. n must lie
// in [min_grid, max_grid] (std::invalid_argument otherwise).
Layout layout(const Description& scene, int n);

// The built-in files as compiled in (generated from scenes/ at build time).
struct BuiltIn {
    const char* name;
    const char* text;
};
const std::vector<BuiltIn>& built_in_files();

}  // namespace scene
