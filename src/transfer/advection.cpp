// The end of every step: move liquid particles through the projected grid
// velocity, keep them in the box and off the walls, and deal with particles
// that are stuck in a wall cell or stranded right next to one.
#include "transfer/advection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "sim/fastmath.h"
#include "sim/finite.h"
#include "sim/noinline.h"
#include "sim/constants.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "transfer/mapper.h"
#include "bins/packed_bins.h"
#include "bins/sorter.h"
#include "sheet/corrector.h"
#include "sheet/shares.h"
#include "transfer/obstacles.h"

namespace {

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
// the clamp, then truncated. The whole bounds are floats exactly, so the
// clamp in float is the one in double.
int cellIn(float coord, int n, int lo, int hi) {
    return static_cast<int>(std::max(static_cast<float>(lo), std::min(static_cast<float>(hi), coord * n)));
}

// The move is over the substep's time in double: for a step of one substep
// the literal 0.006, not the widened float dt, which differs from it in the
// tenth digit.
void moveThroughGrid(_particle* q, float*** faces, int n, double step) {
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

// Pushes a liquid particle in cell (i, j) off every wall particle of that
// cell's 3 x 3 block closer than the clearance and removes its whole
// velocity component along the push, inward or outward. Wall particles come
// from bins sorted before the push-out started; they never move here, and
// only they are copied, since every other particle is skipped. Kept out of
// the push-out's loop, which calls it only near walls: inlined, it made the
// loop's body too large to be inlined into the loop, some 17,000
// instructions a step more at grid 40. Returns whether the particle's
// position and velocity are finite after it.
BRISEL_NOINLINE bool pushOffWalls(_particle* q, int i, int j, const packed_bins<Wall>& walls, const PushOut& c) {
    const double wall_clearance = c.wall_clearance;
    // The position and velocity in locals while the walls push, written to
    // the record once: the finite check after the pushes then tests them
    // where they are instead of loading back what was just stored.
    float px = q->pos[0], py = q->pos[1];
    float vx = q->vel[0], vy = q->vel[1];
    walls.visit_cell(i, j, 1, 1, [&](const Wall& w) {
        // Measured from the position as earlier wall particles left it.
        const float ex = px - w.x;
        const float ey = py - w.y;
        if (static_cast<double>(ex) * ex + static_cast<double>(ey) * ey >= c.far2) return;
        const float d = brisel::length(ex, ey);
        if (!(d < wall_clearance)) return;
        float n[2] = {w.nx, w.ny};
        if (n[0] == 0.0f && n[1] == 0.0f && d != 0.0f) {
            // No wall normal here: push radially away from the wall particle.
            n[0] = static_cast<float>(static_cast<double>(ex) / d);
            n[1] = static_cast<float>(static_cast<double>(ey) / d);
        }
        px = static_cast<float>(px + n[0] * (wall_clearance - d));
        py = static_cast<float>(py + n[1] * (wall_clearance - d));
        const float vn = vx * n[0] + vy * n[1];
        vx -= vn * n[0];
        vy -= vn * n[1];
    });
    q->pos[0] = px;
    q->pos[1] = py;
    q->vel[0] = vx;
    q->vel[1] = vy;
    return brisel::finiteValues(px, py, vx, vy);
}

// Clamps a liquid particle into the box, then pushes it off the walls
// (pushOffWalls) where its cell's block holds any: `near` marks the cells
// whose 3 x 3 block holds a wall particle; elsewhere there is nothing to
// visit. Sets (i, j) to the cell of its final position; returns whether its
// position and velocity are finite after it.
inline bool pushOutOfWalls(_particle* q, const packed_bins<Wall>& walls, const unsigned char* near, const PushOut& c,
                           int& i, int& j) {
    const float px = clampTo(q->pos[0], c.box_margin, 1.0 - c.box_margin);
    const float py = clampTo(q->pos[1], c.box_margin, 1.0 - c.box_margin);
    q->pos[0] = px;
    q->pos[1] = py;
    i = sorter::cellIndex(c.n, px);
    j = sorter::cellIndex(c.n, py);
    if (near[i * c.n + j] == 0) return brisel::finiteValues(px, py, q->vel[0], q->vel[1]);
    const bool finite = pushOffWalls(q, i, j, walls, c);
    i = sorter::cellIndex(c.n, q->pos[0]);
    j = sorter::cellIndex(c.n, q->pos[1]);
    return finite;
}

// Marks a non-wall particle that lies in a wall cell of A or, with
// stuck_reposition on, is stranded (dens below the threshold) directly
// above or below one; clears every other particle's mark. Reads only the
// particle itself and the flags.
// (ci, cj) is the particle's cell (sorter::cellIndex of its position).
void markStuck(_particle* q, int ci, int cj, char** flags, int n, bool stranded_too) {
    q->remove = 0;
    if (q->type == WALL) return;
    if (flags[ci][cj] == WALL) q->remove = 1;
    if (stranded_too && q->dens < isolation_density) {
        // One cell in from the border so that both vertical neighbours exist.
        const int inner = n - 2;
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

// Coordinate inside cell c for the random number r (0 … 2^31 - 1), in cell
// units: c + 0.25 … c + 0.75 in steps of 0.005, in double.
double placedIn(int r, int c) { return c + 0.25 + (r % 101) * 0.5 / 100; }
// The same from the world's stream.
double jitteredIn(brisel::Random& random, int c) { return placedIn(random.next(), c); }

// Serial: moves the generation-0 particles still marked into random
// interior liquid cells and gives them the velocity of the liquid there.
// The bins hold every particle where it is, and still do after: the moved
// ones are re-filed (all are binned anew when the list is not in the order
// the particles joined, `in_joining_order`).
// Returns whether a moved particle took a velocity that is not finite (its
// liquid neighbours had one). `stuck`: the marked ones, in list order, as
// the push-out listed them.
bool repositionStuck(brisel::World& w, std::vector<_particle*>& particles, sorter* bins, char** flags,
                     bool in_joining_order, const std::vector<_particle*>& stuck) {
    const int n = w.grid.n;
    for (_particle* q : stuck) q->remove = 0;
    // Keyed draws: every call is a pass of its own, whether anything is
    // stuck or not, so that the passes count the same in every world that
    // takes the same steps.
    const std::uint64_t pass = w.keyed_random ? w.nextPass() : 0;
    if (stuck.empty()) return false;
    std::vector<_ipos> cells = interiorCells(flags, n, stuck.size());
    // Without an interior cell the stuck particles stay where they are.
    if (cells.empty()) return false;
    if (w.keyed_random)
        keyedShuffle(pass, cells);
    else
        my_rand_shuffle(w.random, cells);

    const float h = static_cast<float>(1.0 / n);
    bool binned = in_joining_order;
    for (std::size_t k = 0; k < stuck.size(); ++k) {
        _particle* q = stuck[k];
        const int i = bins->cellIndex(q->pos[0]), j = bins->cellIndex(q->pos[1]);
        // x draws before y; keyed, the particle's draws 0 and 1.
        if (w.keyed_random) {
            q->pos[0] = static_cast<float>(placedIn(brisel::keyedDraw(pass, brisel::DrawFor::stuck_place, q->key, 0), cells[k].i) * h);
            q->pos[1] = static_cast<float>(placedIn(brisel::keyedDraw(pass, brisel::DrawFor::stuck_place, q->key, 1), cells[k].j) * h);
        } else {
            q->pos[0] = static_cast<float>(jitteredIn(w.random, cells[k].i) * h);
            q->pos[1] = static_cast<float>(jitteredIn(w.random, cells[k].j) * h);
        }
        binned = binned && bins->refile(q, i, j);
    }
    if (!binned) bins->sort(particles, 0);
    bool non_finite = false;
    for (_particle* q : stuck) {
        float v[2] = {0.0f, 0.0f};
        corrector::resample(bins, q->pos, v, h);
        q->vel[0] = v[0];
        q->vel[1] = v[1];
        non_finite = non_finite || !(std::isfinite(v[0]) && std::isfinite(v[1]));
    }
    return non_finite;
}

// The push-out's copy of the wall particles, the walls it was made of, and
// per cell (i * n + j) whether its 3 x 3 block holds any of them: most
// liquid particles are far from every wall, and their block walk (three
// empty column runs) found nothing.
struct WallCopy {
    packed_bins<Wall> walls;
    sorter::WallKey key;
    std::vector<unsigned char> near;

    void markNear(int n) {
        near.resize(static_cast<std::size_t>(n) * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) near[i * n + j] = walls.count_block(i - 1, i + 1, j - 1, j + 1) > 0 ? 1 : 0;
    }
};

// Per particle of the list, what the push out of the walls found.
struct PushScratch {
    enum : unsigned char { changed_cell = 1, out_of_order = 2, leaves = 4, non_finite = 8, stays_stuck = 16 };
    std::vector<unsigned char> marks;
    std::vector<int> from;  // the cell before the push, i * n + j, where changed_cell
    std::vector<_particle*> moved;
    std::vector<int> moved_from;
    std::vector<_particle*> stuck;  // the marked generation-0 particles, in list order
};

}  // namespace

bool advect_particle(brisel::World& w) {
    std::vector<_particle*>& particles = w.particles;
    const brisel::Grid& grid = w.grid;
    const int count = static_cast<int>(particles.size());
    const double step = w.substep_dt;

    // Parallel: each iteration moves only its own liquid particle.
    brisel::parallel_for(count, [&](int k) {
        _particle* q = particles[k];
        if (q->type == FLUID) moveThroughGrid(q, w.u, grid.n, step);
    }, brisel::light_grain);
    return advect_moved(w);
}

bool advect_moved(brisel::World& w) {
    obstacles::advance(w);  // the obstacles move with the liquid
    return keep_off_walls(w);
}

bool keep_off_walls(brisel::World& w) {
    std::vector<_particle*>& particles = w.particles;
    sorter* const sort = w.sort;
    const brisel::Grid& grid = w.grid;
    const int count = static_cast<int>(particles.size());
    obstacles::keepOut(w);  // out of the moving solids first, then off the walls
    MoveFiling& moved = w.scratch.get<MoveFiling>();
    if (moved.ready && moved.filing.count == count)
        sort->sortFiled(particles, moved.filing);  // the move filed the bins' first pass, and the walls' key
    else
        sort->sort(particles, 0, true);
    moved.ready = false;

    // Parallel: each iteration writes only its own particle and reads wall
    // particles, which no iteration moves. Nothing moves them between
    // steps either: the copy is made anew only when the sort finds other
    // walls than those it was made of.
    WallCopy& copy = w.scratch.get<WallCopy>();
    const packed_bins<Wall>& walls = copy.walls;
    if (!(copy.key == sort->wallKey()) || copy.near.size() != static_cast<std::size_t>(grid.n) * grid.n) {
        copy.walls.fill_by_columns(
            *sort, [](const _particle* w) { return w->type == WALL; },
            [](const _particle* w) { return Wall{w->pos[0], w->pos[1], w->normal[0], w->normal[1]}; });
        copy.key = sort->wallKey();
        copy.markNear(grid.n);
    }
    const unsigned char* const near = copy.near.data();
    // The same iteration then marks its particle if it is stuck, from its
    // final position and the flags, which nothing changes here. It also
    // notes whether the push took its particle to another cell, whether
    // the particle joined the world after the one listed before it,
    // whether it is a stuck seeded one, which leaves, and whether the
    // liquid particle is left with a position or velocity that is not
    // finite (the step's safety net then looks at the whole list; here the
    // check costs a few operations on a record already at hand).
    const PushOut push(grid);
    const bool stranded_too = w.stuck_reposition != 0;
    PushScratch& pushed = w.scratch.get<PushScratch>();
    pushed.marks.resize(static_cast<std::size_t>(count));
    pushed.from.resize(static_cast<std::size_t>(count));
    // The list cut into the chunks a light loop over it takes, each walked
    // by one call: the body is then inlined into the walk, without a call
    // a particle.
    const int chunks = brisel::parallel_threads(count, brisel::light_grain);
    const brisel::ListChunks cut(count, chunks);
    brisel::parallel_for(chunks, [&](int chunk) {
        const int last = cut.end(chunk);
        for (int k = cut.begin(chunk); k < last; ++k) {
            _particle* q = particles[k];
            unsigned char mark = k > 0 && !(particles[k - 1]->serial < q->serial) ? PushScratch::out_of_order : 0;
            int ci, cj;
            if (q->type == FLUID) {
                const int i = sort->cellIndex(q->pos[0]), j = sort->cellIndex(q->pos[1]);
                if (!pushOutOfWalls(q, walls, near, push, ci, cj)) mark |= PushScratch::non_finite;
                if (ci != i || cj != j) {
                    mark |= PushScratch::changed_cell;
                    pushed.from[k] = i * grid.n + j;
                }
            } else {
                // A wall particle is only unmarked; its cell is not read.
                ci = q->type == WALL ? 0 : sort->cellIndex(q->pos[0]);
                cj = q->type == WALL ? 0 : sort->cellIndex(q->pos[1]);
            }
            markStuck(q, ci, cj, w.A, grid.n, stranded_too);
            if (q->remove) mark |= q->gen > 0 ? PushScratch::leaves : PushScratch::stays_stuck;
            pushed.marks[k] = mark;
        }
    }, 1);
    bool in_joining_order = true, removing = false, non_finite = false;
    pushed.moved.clear();
    pushed.moved_from.clear();
    pushed.stuck.clear();
    for (int k = 0; k < count; ++k) {
        const unsigned char mark = pushed.marks[k];
        if (mark == 0) continue;
        in_joining_order = in_joining_order && !(mark & PushScratch::out_of_order);
        removing = removing || (mark & PushScratch::leaves);
        non_finite = non_finite || (mark & PushScratch::non_finite);
        if (mark & PushScratch::stays_stuck) pushed.stuck.push_back(particles[k]);
        if (mark & PushScratch::changed_cell) {
            pushed.moved.push_back(particles[k]);
            pushed.moved_from.push_back(pushed.from[k]);
        }
    }
    // The bins follow the push: the few particles it took to another cell
    // are re-filed (the whole list binned anew when it is not in joining
    // order).
    const auto followPush = [&] {
        bool binned = in_joining_order;
        for (std::size_t m = 0; m < pushed.moved.size() && binned; ++m)
            binned = sort->refile(pushed.moved[m], pushed.moved_from[m] / grid.n, pushed.moved_from[m] % grid.n);
        if (!binned) sort->sort(particles, 0);
    };

    // Stuck seeded particles go, their shares back to their origins, and
    // the bins forget them; the marked generation-0 particles stay for
    // repositioning (listed above, in list order, which the removal keeps). The cells are classified from the bins as they are
    // then: after the push and the removal when a particle leaves, else
    // those of before the push.
    if (removing) {
        followPush();
        sheet::removeMarkedSeeded(w.pool, particles, sort);
    }
    sort->markWater(w.A, brisel::liquid_param);
    obstacles::markCells(w);
    if (!removing) followPush();
    // A liquid particle left non-finite by the push is one still in the
    // list (a seeded one may have left since) or one moved just now.
    return repositionStuck(w, particles, sort, w.A, in_joining_order, pushed.stuck) || non_finite;
}

void keyedShuffle(std::uint64_t pass, std::vector<_ipos>& list) {
    for (std::size_t k = 1; k < list.size(); ++k) {
        const std::size_t r =
            static_cast<std::size_t>(brisel::keyedDraw(pass, brisel::DrawFor::stuck_cells, 0, k)) % (k + 1);
        std::swap(list[k], list[r]);
    }
}

void my_rand_shuffle(brisel::Random& random, std::vector<_ipos>& list) {
    for (std::size_t k = 1; k < list.size(); ++k) {
        const std::size_t r = static_cast<std::size_t>(random.next()) % (k + 1);
        std::swap(list[k], list[r]);
    }
}
