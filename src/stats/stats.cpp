#include "stats/stats.h"

#include <cmath>
#include <cstdio>

#include "sim/particle.h"
#include "surface/implicit.h"
#include "surface/regions.h"
#include "sim/world.h"

namespace headless {

// The mass column sums the shares rather than the `mass` fields: the shares
// are what seeding and removal move around exactly, while `mass` is only
// refreshed by the passes that recalculate it. Summed in double so that the
// column shows the float shares' own rounding, not the sum's.
void measure(const std::vector<_particle*>& population, char** flags, int n, Row& row) {
    row.particles = population.size();
    row.liquid = row.seeded = row.wall = 0;
    row.mass = 0.0;
    row.max_speed = 0.0;
    for (const _particle* q : population) {
        if (q->type != FLUID) {
            ++row.wall;
            continue;
        }
        ++row.liquid;
        if (q->gen != 0) ++row.seeded;
        for (const _mass& share : q->mass_list) row.mass += share.m;
        const double speed = std::hypot(static_cast<double>(q->vel[0]), static_cast<double>(q->vel[1]));
        // A not-a-number speed sticks, so that a broken state shows in the
        // column instead of hiding behind a comparison that is always false.
        if (std::isnan(speed) || (!std::isnan(row.max_speed) && speed > row.max_speed)) row.max_speed = speed;
    }
    row.fluid_cells = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (flags[i][j] == FLUID) ++row.fluid_cells;
}

namespace {

// The initial packing holds one unit of mass per spacing x spacing square.
void setAreaRatio(float spacing, Row& row) {
    const double at_rest = row.mass * static_cast<double>(spacing) * spacing;
    row.area_ratio = at_rest > 0.0 ? row.area / at_rest : 0.0;
}

}  // namespace

void measureSurface(float** SL, int n, float spacing, Row& row) {
    row.area = implicit::liquidArea(SL, n);
    row.regions = regions::countPieces(SL, n);
    setAreaRatio(spacing, row);
}

void measureSurface(const mass_surface::Surface& surface, float spacing, Row& row) {
    row.area = surface.area;
    row.regions = surface.pieces;
    setAreaRatio(spacing, row);
}

void measureWorld(const brisel::World& world, Row& row) {
    measure(world.particles, world.A, world.grid.n, row);
    if (world.steps == 0) return;
    // The scene's liquid is packed half a cell apart.
    if (world.surface == mass_surface::Kind::mass)
        measureSurface(world.mass_surface, world.grid.half_cell(), row);
    else
        measureSurface(world.SL, world.grid.n, world.grid.half_cell(), row);
    row.cg_iterations = world.cg_iterations;
}

std::string csvHeader() {
    return "step,particles,liquid,seeded,wall,mass,fluid_cells,area,max_speed,cg_iterations,step_ms,regions,area_ratio,nonfinite";
}

std::string csvLine(const Row& row) {
    char line[256];
    std::snprintf(line, sizeof line, "%d,%zu,%d,%d,%d,%.6f,%d,%.6f,%.6f,%d,%.3f,%d,%.6f,%d", row.step,
                  row.particles, row.liquid, row.seeded, row.wall, row.mass, row.fluid_cells, row.area,
                  row.max_speed, row.cg_iterations, row.step_ms, row.regions, row.area_ratio, row.nonfinite);
    return line;
}

}  // namespace headless
