#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/particle.h"
#include "surface/implicit.h"
#include "surface/regions.h"
#include "sim/world.h"

namespace headless {

namespace {

// The mean height of the liquid's surface over the columns of cells that
// have a floor (a cell that is not wall above a wall cell, the lowest such
// in the column): in each, the liquid reaches from the floor up through the
// liquid cells above it without a break, and its surface lies a quarter
// cell (half the packing's spacing) above the highest liquid particle in
// the last of those cells. Spray and drops above a gap do not count, and a
// wave's crests and troughs average out, so a liquid at its packing's
// density stands mass x (half a cell)^2 / floor width high.
double liquidDepth(const std::vector<_particle*>& population, char** flags, int n) {
    std::vector<int> floor(n, -1), top(n, -1);
    std::vector<double> highest(n, -1.0);
    int columns = 0;
    for (int i = 0; i < n; ++i) {
        int j = 0;
        while (j < n && flags[i][j] == WALL) ++j;
        if (j == 0 || j == n) continue;
        floor[i] = j;
        ++columns;
        while (j < n && flags[i][j] == FLUID) ++j;
        top[i] = j - 1;  // below the floor: no liquid cell on it
    }
    if (columns == 0) return 0.0;
    for (const _particle* q : population) {
        if (q->type != FLUID) continue;
        const int i = static_cast<int>(std::max(0.0f, std::min(n - 1.0f, q->pos[0] * n)));
        const int j = static_cast<int>(std::max(0.0f, std::min(n - 1.0f, q->pos[1] * n)));
        if (floor[i] < 0 || j != top[i] || top[i] < floor[i]) continue;
        highest[i] = std::max(highest[i], static_cast<double>(q->pos[1]));
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        if (floor[i] < 0 || top[i] < floor[i]) continue;
        // A liquid cell always holds particles; the fallback is its top.
        const double surface = highest[i] >= 0.0 ? highest[i] + 0.25 / n : (top[i] + 1.0) / n;
        sum += surface - static_cast<double>(floor[i]) / n;
    }
    return sum / columns;
}

}  // namespace

// The mass column sums the shares rather than the `mass` fields: the shares
// are what seeding and removal move around exactly, while `mass` is only
// refreshed by the passes that recalculate it. Summed in double so that the
// column shows the float shares' own rounding, not the sum's.
void measure(const std::vector<_particle*>& population, char** flags, int n, Row& row) {
    row.particles = population.size();
    row.liquid = row.seeded = row.wall = 0;
    row.mass = 0.0;
    row.max_speed = 0.0;
    row.front = 0.0;
    for (const _particle* q : population) {
        if (q->type != FLUID) {
            ++row.wall;
            continue;
        }
        ++row.liquid;
        if (q->gen != 0) ++row.seeded;
        double mass = 0.0;
        for (const _mass& share : q->mass_list) mass += share.m;
        row.mass += mass;
        if (row.liquid == 1 || q->pos[0] > row.front) row.front = q->pos[0];
        const double speed = std::hypot(static_cast<double>(q->vel[0]), static_cast<double>(q->vel[1]));
        // A not-a-number speed sticks, so that a broken state shows in the
        // column instead of hiding behind a comparison that is always false.
        if (std::isnan(speed) || (!std::isnan(row.max_speed) && speed > row.max_speed)) row.max_speed = speed;
    }
    row.depth = liquidDepth(population, flags, n);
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
    row.mass_in = world.mass_in;
    row.mass_out = brisel::massOut(world);
    if (world.steps == 0) return;
    // The scene's liquid is packed half a cell apart.
    if (world.surface == mass_surface::Kind::mass)
        measureSurface(world.mass_surface, world.grid.half_cell(), row);
    else
        measureSurface(world.SL, world.grid.n, world.grid.half_cell(), row);
    row.cg_iterations = world.cg_iterations;
    row.nonfinite = world.nonfinite;
    row.substeps = world.substeps;
}

std::string csvHeader() {
    return "step,particles,liquid,seeded,wall,mass,fluid_cells,area,max_speed,cg_iterations,step_ms,regions,area_ratio,"
           "nonfinite,substeps,front,depth,mass_in,mass_out";
}

std::string csvLine(const Row& row) {
    char line[400];
    std::snprintf(line, sizeof line, "%d,%zu,%d,%d,%d,%.6f,%d,%.6f,%.6f,%d,%.3f,%d,%.6f,%d,%d,%.6f,%.6f,%.6f,%.6f", row.step,
                  row.particles, row.liquid, row.seeded, row.wall, row.mass, row.fluid_cells, row.area,
                  row.max_speed, row.cg_iterations, row.step_ms, row.regions, row.area_ratio, row.nonfinite,
                  row.substeps, row.front, row.depth, row.mass_in, row.mass_out);
    return line;
}

}  // namespace headless
