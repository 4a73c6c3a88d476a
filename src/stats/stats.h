// The figures of one CSV row of the headless runner, which the library's
// Simulation::stats() gives too: both measure a world with this one code.
#pragma once

#include "surface/mass_surface.h"

#include <cstddef>
#include <string>
#include <vector>

struct _particle;

namespace brisel {
struct World;
}

namespace headless {

struct Row {
    int step = 0;
    std::size_t particles = 0;
    int liquid = 0;
    int seeded = 0;  // liquid particles with gen != 0
    int wall = 0;
    double mass = 0.0;  // sum of every share m of the liquid particles
    int fluid_cells = 0;
    double area = 0.0;  // region drawn as liquid, in units of the unit square
    double max_speed = 0.0;  // largest liquid particle speed
    int cg_iterations = 0;
    double step_ms = 0.0;
    int regions = 0;  // connected pieces of the region drawn as liquid
    double area_ratio = 0.0;  // area over the area the liquid's mass covers at rest
    int nonfinite = 0;  // non-finite values the step caught and held back
    int substeps = 0;  // substeps of the step
    double front = 0.0;  // largest x of a liquid particle
    double depth = 0.0;  // mean height of the liquid surface above the floor, over the columns
    double mass_in = 0.0;   // mass the sources added since the set-up
    double mass_out = 0.0;  // mass that left through the drains since the set-up
};

// The columns read from the particles and the cell flags (n x n cells):
// particles, liquid, seeded, wall, mass, fluid_cells, max_speed, front and
// depth. The other
// fields are left as they are. Any type other than FLUID counts as wall, as
// in the drawing.
void measure(const std::vector<_particle*>& population, char** flags, int n, Row& row);

// The columns read from the surface samples SL (n x n, cell centres):
// area, regions and area_ratio, the last from the row's mass, which
// measure() must have filled. `spacing` is the distance between the
// unit-mass particles of the scene's initial packing, so one unit of mass
// stands for spacing^2 of area; area_ratio is 0 when there is no mass.
void measureSurface(float** SL, int n, float spacing, Row& row);
// The same for the liquid drawn at its true size (the mass surface).
void measureSurface(const mass_surface::Surface& surface, float spacing, Row& row);

// Every column but step and step_ms, read from a world between steps:
// measure(), then, once the world has stepped (steps > 0), the surface in
// use (the classic function SL or the mass surface) and the last solve's
// iterations, the substeps and the values held back as not finite. The
// scene as set up has no surface or solve yet, so those columns stay 0
// there.
void measureWorld(const brisel::World& world, Row& row);

// The header line and one data line of the CSV, without the line break.
// mass, area, max_speed, area_ratio, front, depth, mass_in and mass_out with 6 decimals,
// step_ms with 3.
std::string csvHeader();
std::string csvLine(const Row& row);

}  // namespace headless
