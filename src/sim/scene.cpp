// Scene set-up and reset.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "parallel/parallel.h"
#include "sheet/density.h"
#include "sim/sources.h"
#include "transfer/obstacles.h"

using brisel::World;

namespace {

// Jitter of one coordinate: rand() % 101 maps to -1 … 1 in steps of 1/50,
// times a fifth of a cell (0.2 / 40 = 0.005 at the default grid):
// multiples of 0.0001 within +-0.005. Double, stored as float.
// With keyed draws, the particle's key and the axis (0 x, 1 y) choose the
// number.
float jitter(World& w, double share, const _particle* q, int axis) {
    const int r = w.keyed_random ? brisel::keyedDraw(w.random_pass, brisel::DrawFor::scene_jitter, q->key,
                                                     static_cast<std::uint64_t>(axis))
                                 : w.random.next();
    return static_cast<float>((r % 101 / 50.0 - 1.0) * share / w.grid.n);
}

// A scene particle's key: its type and its place in the layout, which no
// other particle shares, so that neither the other regions of the scene nor
// their order change its draws.
std::uint64_t layoutKey(const float* pos, char type) {
    std::uint32_t x, y;
    std::memcpy(&x, &pos[0], sizeof x);
    std::memcpy(&y, &pos[1], sizeof y);
    const std::uint64_t place = (static_cast<std::uint64_t>(x) << 32) | y;
    return brisel::mixKey(brisel::mixKey(place) ^ static_cast<std::uint64_t>(static_cast<unsigned char>(type)));
}

void clearFaces(float*** faces, int n) {
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j < n; ++j) faces[0][i][j] = 0.0f;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= n; ++j) faces[1][i][j] = 0.0f;
}

void deleteAllParticles(World& w) {
    for (_particle* q : w.particles) w.pool.destroy(q);
    w.particles.clear();
}

// max_dens is the largest raw kernel sum on a lattice of unit-mass liquid
// particles half a cell apart, 10 x 10 particles (5 x 5 cells) so that the
// inner particles see full neighbourhoods. The liquid block sits on the same
// lattice, so its interior reads dens = 1.
void calibrateDensity(World& w) {
    const double spacing = w.grid.cells(0.5);
    for (int k = 0; k < 100; ++k) {
        _particle* q = w.adopt(w.pool.create());
        q->pos[0] = static_cast<float>((k % 10 + 0.5) * spacing);
        q->pos[1] = static_cast<float>((k / 10 + 0.5) * spacing);
        q->type = FLUID;
        q->mass = 1.0f;
        w.particles.push_back(q);
    }
    w.sort->sort(w.particles, 0);
    w.max_dens = 1.0f;
    compute_average_position_density(w);
    float largest = 0.0f;
    for (const _particle* q : w.particles) largest = std::max(largest, q->dens);
    w.max_dens = largest;
    deleteAllParticles(w);
}

// The world's scene laid out on its grid: liquid on the lattice half a cell
// apart, column by column, then one wall particle per wall cell. The
// default scene is the dam break: a block of 0.3 x 0.4 (22 x 30 particles
// at the default grid) against the left wall, and a quarter disc of radius
// 0.3 around the lower right corner.
void seedScene(World& w) {
    if (w.scene.liquid.empty()) w.scene = scene::find(brisel::default_scene, w.grid.n);
    const scene::Layout layout = scene::layout(w.scene, w.grid.n);
    for (const scene::Particle& q : layout.liquid) {
        float pos[2] = {q.pos[0], q.pos[1]};
        float vel[2] = {q.vel[0], q.vel[1]};
        pushParticle(w, pos, vel, FLUID);
    }
    for (const scene::Particle& q : layout.walls) {
        float pos[2] = {q.pos[0], q.pos[1]};
        float vel[2] = {0.0f, 0.0f};
        pushParticle(w, pos, vel, WALL);
    }
}

// Liquid that lands in a cell flagged WALL would start inside the wall.
void removeLiquidInWalls(World& w) {
    const sorter& bins = *w.sort;
    auto inWall = [&](_particle* q) {
        if (q->type == WALL) return false;
        if (w.A[bins.cellIndex(q->pos[0])][bins.cellIndex(q->pos[1])] != WALL) return false;
        w.pool.destroy(q);
        return true;
    };
    w.particles.erase(std::remove_if(w.particles.begin(), w.particles.end(), inWall), w.particles.end());
}

// Outward normals of the wall particles. The outer ring takes the box
// normal (1.1 cells lies just past the first cell centre, so exactly the
// ring is caught; corners get both components). Elsewhere (the quarter
// disc) the normal points away from the other wall particles of the 7 x 7
// cells around, each weighted by 1 / distance.
void setWallNormals(World& w) {
    const double ring = w.grid.tenths(11), far_ring = 1 - w.grid.tenths(11);
    sorter::list near;
    for (_particle* q : w.particles) {
        q->normal[0] = q->normal[1] = 0.0f;
        if (q->type != WALL) continue;
        float* n = q->normal;
        const float x = q->pos[0], y = q->pos[1];
        if (x <= ring) n[0] = 1.0f;
        if (x >= far_ring) n[0] = -1.0f;
        if (y <= ring) n[1] = 1.0f;
        if (y >= far_ring) n[1] = -1.0f;
        if (n[0] == 0.0f && n[1] == 0.0f) {
            w.sort->getNeigboringParticles_cell(w.sort->cellIndex(x), w.sort->cellIndex(y), 3, 3, near);
            for (const _particle* o : near) {
                if (o == q || o->type != WALL) continue;
                const float ox = x - o->pos[0], oy = y - o->pos[1];
                const float r = std::hypot(ox, oy);
                n[0] += ox * (1.0f / r) / r;
                n[1] += oy * (1.0f / r) / r;
            }
        }
        const float len = std::hypot(n[0], n[1]);
        if (len != 0.0f) {
            n[0] /= len;
            n[1] /= len;
        }
    }
}

}  // namespace

void pushParticle(World& w, float* pos, float* vel, char type) {
    _particle* q = w.adopt(w.pool.create());
    q->key = layoutKey(pos, type);
    float ox = 0.0f, oy = 0.0f;
    if (w.jittered) {
        // Wall particles stay on their cell centres, but draw both numbers
        // anyway so the sequence of rand() is the same whatever the type.
        const double share = type == FLUID ? 0.2 : 0.0;
        ox = jitter(w, share, q, 0);
        oy = jitter(w, share, q, 1);
    }
    setOriginal(w, q, pos[0] + ox, pos[1] + oy, vel[0], vel[1], type);
}

void setOriginal(World& w, _particle* q, float x, float y, float vx, float vy, char type) {
    q->pos[0] = x;
    q->pos[1] = y;
    q->vel[0] = vx;
    q->vel[1] = vy;
    q->type = type;
    q->dens = 1.0f;
    q->mass = 1.0f;
    q->gen = 0;
    // An original's only share is its own unit mass.
    q->mass_list.push_back({1.0f, q});
    w.particles.push_back(q);
}

namespace flip2d {

void init(World& w) {
    // Grids are made with the world; a reset clears the faces and reuses
    // everything.
    clearFaces(w.u, w.grid.n);
    clearFaces(w.u_save, w.grid.n);
    deleteAllParticles(w);
    sources::reset(w);
    w.steps = 0;

    // The set-up's loops run on a step's team (of one for the calibration's
    // hundred particles), on the helper threads that the steps borrow: as
    // loops of their own they would start the OpenMP runtime's threads, a
    // second set that no step uses again, each with its stack and with a
    // malloc arena holding the first blocks of the bins it filled (and,
    // once the steps' threads have grown those bins, the pages they left).
    brisel::with_step_team(100, brisel::walk_grain, [&w] { calibrateDensity(w); });
    seedScene(w);
    brisel::with_step_team(static_cast<int>(w.particles.size()), brisel::walk_grain, [&w] {
        w.sort->sort(w.particles, 0);
        w.sort->markWater(w.A, brisel::liquid_param);
        removeLiquidInWalls(w);
        obstacles::setUp(w);  // liquid laid out inside an obstacle goes
        w.sort->sort(w.particles, 0);
        setWallNormals(w);
    });
}

}  // namespace flip2d
