// The figures of one CSV row of the headless runner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct _particle;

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
};

// The columns read from the particles and the cell flags (n x n cells):
// particles, liquid, seeded, wall, mass, fluid_cells, max_speed. The other
// fields are left as they are. Any type other than FLUID counts as wall, as
// in the drawing.
void measure(const std::vector<_particle*>& population, char** flags, int n, Row& row);

// The header line and one data line of the CSV, without the line break.
// mass, area and max_speed with 6 decimals, step_ms with 3.
std::string csvHeader();
std::string csvLine(const Row& row);

}  // namespace headless
