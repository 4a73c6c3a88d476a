// The end of every step: move liquid particles through the projected grid
// velocity, keep them in the box and off the walls, and deal with particles
// that are stuck in a wall cell or stranded right next to one.
#include "grid/advection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/fastmath.h"
#include "core/constants.h"
#include "core/parallel.h"
#include "core/parallel_compact.h"
#include "core/world.h"
#include "grid/mapper.h"
#include "grid/packed_bins.h"
#include "grid/sorter.h"
#include "sheet/corrector.h"
#include "sheet/shares.h"

namespace {

// The advection step in double: the literal 0.006, not the widened float
// dt, which differs from it in the tenth digit.
constexpr double step = 0.006;
// Liquid stays this far from the sides: the float cell size 1/n widened to
// double (0.025000000372529 at the default grid), and 1 minus that.
double boxMargin(const brisel::Grid& g) { return g.dx(); }
// Minimum distance kept from any wall particle: three quarters of a cell
// (0.01875 at the default grid).
double wallClearance(const brisel::Grid& g) { return g.cells(0.75); }
// A particle next to a wall with a density below this is stranded there.
constexpr double isolation_density = 0.15;

// Clamp into [lo, hi] in double, stored back as float.
float clampTo(float v, double lo, double hi) { return static_cast<float>(std::max(lo, std::min(hi, static_cast<double>(v)))); }

// Cell index of a coordinate restricted to [lo, hi]: the product in float,
// the clamp in double, then truncated.
int cellIn(float coord, int n, double lo, double hi) {
    return static_cast<int>(std::max(lo, std::min(hi, static_cast<double>(coord * n))));
}

void moveThroughGrid(_particle* q, float*** faces, int n) {
    float v[2];
    mapper::fetchVelocity(q->pos, v, faces, n);
    q->pos[0] = static_cast<float>(q->pos[0] + v[0] * step);
    q->pos[1] = static_cast<float>(q->pos[1] + v[1] * step);
}

// What the push-out reads of a wall particle, copied in bin order.
struct Wall {
    float x, y, nx, ny;
};

// The push-out's lengths, worked out once per pass.
struct PushOut {
    double box_margin, wall_clearance;
    // Squared distances from this one on have a length (rounded as
    // brisel::length rounds it) of at least the clearance: the double root
    // of clearance^2 (1 + 2^-20) exceeds the clearance by a relative 2^-22
    // and more, and the float rounding costs at most 2^-24, so such a wall
    // particle would not push. A NaN square fails the test and takes the
    // long way, whose NaN length does not push either.
    double far2;
    int n;
    explicit PushOut(const brisel::Grid& g)
        : box_margin(boxMargin(g)),
          wall_clearance(wallClearance(g)),
          far2(wall_clearance * wall_clearance * (1.0 + 0x1p-20)),
          n(g.n) {}
};

// Clamps a liquid particle into the box, then pushes it off every wall
// particle closer than the clearance and removes its whole velocity
// component along the push, inward or outward. Wall particles come from
// bins sorted before the push-out started; they never move here, and only
// they are copied, since every other particle is skipped.
void pushOutOfWalls(_particle* q, const packed_bins<Wall>& walls, const PushOut& c) {
    const double wall_clearance = c.wall_clearance;
    q->pos[0] = clampTo(q->pos[0], c.box_margin, 1.0 - c.box_margin);
    q->pos[1] = clampTo(q->pos[1], c.box_margin, 1.0 - c.box_margin);
    const double last = c.n - 1;
    walls.visit_cell(cellIn(q->pos[0], c.n, 0, last), cellIn(q->pos[1], c.n, 0, last), 1, 1, [&](const Wall& w) {
        // Measured from the position as earlier wall particles left it.
        const float ex = q->pos[0] - w.x;
        const float ey = q->pos[1] - w.y;
        if (static_cast<double>(ex) * ex + static_cast<double>(ey) * ey >= c.far2) return;
        const float d = brisel::length(ex, ey);
        if (!(d < wall_clearance)) return;
        float n[2] = {w.nx, w.ny};
        if (n[0] == 0.0f && n[1] == 0.0f && d != 0.0f) {
            // No wall normal here: push radially away from the wall particle.
            n[0] = static_cast<float>(static_cast<double>(ex) / d);
            n[1] = static_cast<float>(static_cast<double>(ey) / d);
        }
        q->pos[0] = static_cast<float>(q->pos[0] + n[0] * (wall_clearance - d));
        q->pos[1] = static_cast<float>(q->pos[1] + n[1] * (wall_clearance - d));
        const float vn = q->vel[0] * n[0] + q->vel[1] * n[1];
        q->vel[0] -= vn * n[0];
        q->vel[1] -= vn * n[1];
    });
}

// Marks a non-wall particle that lies in a wall cell of A or, with
// stuck_reposition on, is stranded (dens below the threshold) directly
// above or below one; clears every other particle's mark. Reads only the
// particle itself and the flags.
void markStuck(_particle* q, char** flags, int n, bool stranded_too) {
    q->remove = 0;
    if (q->type == WALL) return;
    const double last = n - 1;
    if (flags[cellIn(q->pos[0], n, 0, last)][cellIn(q->pos[1], n, 0, last)] == WALL) q->remove = 1;
    if (stranded_too && q->dens < isolation_density) {
        // One cell in from the border so that both vertical neighbours exist.
        const double inner = n - 2;
        const int i = cellIn(q->pos[0], n, 1, inner);
        const int j = cellIn(q->pos[1], n, 1, inner);
        if (flags[i][j - 1] == WALL || flags[i][j + 1] == WALL) q->remove = 1;
    }
}

// A liquid cell whose existing 4-neighbours are all liquid.
bool isInterior(char** flags, int n, int i, int j) {
    const int last = n - 1;
    if (flags[i][j] != FLUID) return false;
    if (i > 0 && flags[i - 1][j] != FLUID) return false;
    if (i < last && flags[i + 1][j] != FLUID) return false;
    if (j > 0 && flags[i][j - 1] != FLUID) return false;
    if (j < last && flags[i][j + 1] != FLUID) return false;
    return true;
}

// Interior cells in scan order (x fastest), the whole scan repeated until
// there is one per stuck particle; empty when the liquid has no interior.
std::vector<_ipos> interiorCells(char** flags, int n, std::size_t wanted) {
    std::vector<_ipos> cells;
    while (cells.size() < wanted) {
        for (int k = 0; k < n * n; ++k) {
            const int i = k % n, j = k / n;
            if (isInterior(flags, n, i, j)) cells.push_back({i, j});
        }
        if (cells.empty()) break;
    }
    return cells;
}

// Random coordinate inside cell c, in cell units: c + 0.25 … c + 0.75 in
// steps of 0.005, in double.
double jitteredIn(brisel::Random& random, int c) { return c + 0.25 + (random.next() % 101) * 0.5 / 100; }

struct StuckScratch {
    std::vector<_particle*> slots;
    std::vector<int> chunk_kept;
};

// Serial: moves the generation-0 particles still marked into random
// interior liquid cells and gives them the velocity of the liquid there.
void repositionStuck(brisel::World& w, std::vector<_particle*>& particles, sorter* bins, char** flags) {
    const int n = w.grid.n;
    // Found by the step's threads, each in the records of its own chunk of
    // the list, into slots that only grow (a list as long as the particles,
    // made anew every step, would be set to zero on this thread for the
    // few it holds).
    StuckScratch& scratch = w.scratch.get<StuckScratch>();
    if (scratch.slots.size() < particles.size()) scratch.slots.resize(particles.size());
    const int marked = brisel::parallel_compact(
        static_cast<int>(particles.size()), brisel::walk_grain, scratch.chunk_kept,
        [&](int k) { return particles[k]->remove != 0; }, [&](int k, int at) { scratch.slots[at] = particles[k]; });
    const std::vector<_particle*> stuck(scratch.slots.begin(), scratch.slots.begin() + marked);
    for (_particle* q : stuck) q->remove = 0;
    if (stuck.empty()) return;
    std::vector<_ipos> cells = interiorCells(flags, n, stuck.size());
    // Without an interior cell the stuck particles stay where they are.
    if (cells.empty()) return;
    my_rand_shuffle(w.random, cells);

    const float h = static_cast<float>(1.0 / n);
    for (std::size_t k = 0; k < stuck.size(); ++k) {
        _particle* q = stuck[k];
        // x draws before y.
        q->pos[0] = static_cast<float>(jitteredIn(w.random, cells[k].i) * h);
        q->pos[1] = static_cast<float>(jitteredIn(w.random, cells[k].j) * h);
    }
    bins->sort(particles, 0);
    for (_particle* q : stuck) {
        float v[2] = {0.0f, 0.0f};
        corrector::resample(bins, q->pos, v, h);
        q->vel[0] = v[0];
        q->vel[1] = v[1];
    }
}

}  // namespace

void advect_particle() { advect_particle(brisel::defaultWorld()); }

void advect_particle(brisel::World& w) {
    std::vector<_particle*>& particles = w.particles;
    sorter* const sort = w.sort;
    const brisel::Grid& grid = w.grid;
    const int count = static_cast<int>(particles.size());

    // Parallel: each iteration moves only its own liquid particle.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type == FLUID) moveThroughGrid(q, w.u, grid.n);
    }, brisel::light_grain);
    sort->sort(particles, 0);

    // Parallel: each iteration writes only its own particle and reads wall
    // particles, which no iteration moves.
    packed_bins<Wall>& walls = w.scratch.get<packed_bins<Wall>>();
    walls.fill_by_columns(
        *sort, [](const _particle* w) { return w->type == WALL; },
        [](const _particle* w) { return Wall{w->pos[0], w->pos[1], w->normal[0], w->normal[1]}; });
    // The same iteration then marks its particle if it is stuck, from its
    // final position and the flags, which nothing changes here.
    const PushOut push(grid);
    const bool stranded_too = w.stuck_reposition != 0;
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type == FLUID) pushOutOfWalls(q, walls, push);
        markStuck(q, w.A, grid.n, stranded_too);
    }, brisel::light_grain);

    // Stuck seeded particles go, their shares back to their origins; the
    // marked generation-0 particles stay for repositioning.
    if (sheet::removeMarkedSeeded(w.pool, particles) > 0) sort->sort(particles, 0);
    sort->markWater(w.A, brisel::liquid_param);
    repositionStuck(w, particles, sort, w.A);
}

void my_rand_shuffle(std::vector<_ipos>& list) { my_rand_shuffle(brisel::defaultWorld().random, list); }

void my_rand_shuffle(brisel::Random& random, std::vector<_ipos>& list) {
    for (std::size_t k = 1; k < list.size(); ++k) {
        const std::size_t r = static_cast<std::size_t>(random.next()) % (k + 1);
        std::swap(list[k], list[r]);
    }
}
