// Scene set-up and reset.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/alloc2d.h"
#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "grid/sorter.h"
#include "sheet/density.h"

using brisel::N;
using brisel::NF;

namespace {

// Jitter of one coordinate: rand() % 101 maps to -1 … 1 in steps of 1/50,
// times a fifth of a cell (0.2 / 40 = 0.005): multiples of 0.0001 within
// +-0.005. Double, stored as float.
float jitter(double share) { return static_cast<float>((std::rand() % 101 / 50.0 - 1.0) * share / N); }

void clearFaces(float*** faces) {
    for (int i = 0; i < NF; ++i)
        for (int j = 0; j < N; ++j) faces[0][i][j] = 0.0f;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < NF; ++j) faces[1][i][j] = 0.0f;
}

void deleteAllParticles() {
    for (_particle* q : particles) delete q;
    particles.clear();
}

// max_dens is the largest raw kernel sum on a lattice of unit-mass liquid
// particles half a cell apart, 10 x 10 particles (5 x 5 cells) so that the
// inner particles see full neighbourhoods. The liquid block sits on the same
// lattice, so its interior reads dens = 1.
void calibrateDensity() {
    for (int k = 0; k < 100; ++k) {
        _particle* q = new _particle();
        q->pos[0] = static_cast<float>((k % 10 + 0.5) * 0.0125);
        q->pos[1] = static_cast<float>((k / 10 + 0.5) * 0.0125);
        q->type = FLUID;
        q->mass = 1.0f;
        particles.push_back(q);
    }
    sort->sort(particles, 0);
    max_dens = 1.0f;
    compute_average_position_density();
    float largest = 0.0f;
    for (const _particle* q : particles) largest = std::max(largest, q->dens);
    max_dens = largest;
    deleteAllParticles();
}

// 22 x 30 particles, 2 x 2 per cell, appended column by column. The bounds
// compare the double lattice coordinate with the floats 0.3 and 0.4.
void seedLiquidBlock() {
    for (int a = 0; a < 80; ++a) {
        for (int b = 0; b < 80; ++b) {
            const double x = 0.00625 + 0.0125 * a, y = 0.00625 + 0.0125 * b;
            if (!(x > 0.025 && x < 0.3f && y > 0.025 && y < 0.4f)) continue;
            float pos[2] = {static_cast<float>(x), static_cast<float>(y)};
            float vel[2] = {0.0f, 0.0f};
            pushParticle(pos, vel, FLUID);
        }
    }
}

// One particle at the centre of every wall cell: the outer ring of the grid
// and a quarter disc of radius 0.3 around the lower right corner.
void seedWalls() {
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const double x = 0.0125 + 0.025 * i, y = 0.0125 + 0.025 * j;
            if (!(x < 0.025 || x > 0.975 || y < 0.025 || y > 0.975 || std::hypot(x - 1, y) < 0.3))
                continue;
            float pos[2] = {static_cast<float>(x), static_cast<float>(y)};
            float vel[2] = {0.0f, 0.0f};
            pushParticle(pos, vel, WALL);
        }
    }
}

// Liquid that lands in a cell flagged WALL would start inside the wall.
void removeLiquidInWalls() {
    auto inWall = [](_particle* q) {
        if (q->type == WALL) return false;
        if (A[sort->cellIndex(q->pos[0])][sort->cellIndex(q->pos[1])] != WALL) return false;
        delete q;
        return true;
    };
    particles.erase(std::remove_if(particles.begin(), particles.end(), inWall), particles.end());
}

// Outward normals of the wall particles. The outer ring takes the box
// normal (0.0275 lies just past the first cell centre, so exactly the ring
// is caught; corners get both components). Elsewhere (the quarter disc) the
// normal points away from the other wall particles of the 7 x 7 cells
// around, each weighted by 1 / distance.
void setWallNormals() {
    sorter::list near;
    for (_particle* q : particles) {
        q->normal[0] = q->normal[1] = 0.0f;
        if (q->type != WALL) continue;
        float* n = q->normal;
        const float x = q->pos[0], y = q->pos[1];
        if (x <= 0.0275) n[0] = 1.0f;
        if (x >= 0.9725) n[0] = -1.0f;
        if (y <= 0.0275) n[1] = 1.0f;
        if (y >= 0.9725) n[1] = -1.0f;
        if (n[0] == 0.0f && n[1] == 0.0f) {
            sort->getNeigboringParticles_cell(sort->cellIndex(x), sort->cellIndex(y), 3, 3, near);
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

void pushParticle(float* pos, float* vel, char type) {
    _particle* q = new _particle();
    float ox = 0.0f, oy = 0.0f;
    if (jittered) {
        // Wall particles stay on their cell centres, but draw both numbers
        // anyway so the sequence of rand() is the same whatever the type.
        const double share = type == FLUID ? 0.2 : 0.0;
        ox = jitter(share);
        oy = jitter(share);
    }
    q->pos[0] = pos[0] + ox;
    q->pos[1] = pos[1] + oy;
    q->vel[0] = vel[0];
    q->vel[1] = vel[1];
    q->type = type;
    q->dens = 1.0f;
    q->mass = 1.0f;
    q->gen = 0;
    // A scene particle's only share is its own unit mass.
    q->mass_list.push_back({1.0f, q});
    particles.push_back(q);
}

namespace flip2d {

void init() {
    // Grids on first use; a reset reuses them. Cell grids are N x N, the
    // staggered faces (N + 1) x N and N x (N + 1), all made with one spare.
    if (p == nullptr) p = alloc2D<float>(N);
    if (d == nullptr) d = alloc2D<float>(N);
    if (L == nullptr) L = alloc2D<float>(N);
    if (SL == nullptr) SL = alloc2D<float>(N);
    if (A == nullptr) A = alloc2D<char>(N);
    if (u == nullptr) {
        u = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
        u_save = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
    }
    clearFaces(u);
    clearFaces(u_save);
    deleteAllParticles();
    if (sort == nullptr) sort = new sorter(N);

    calibrateDensity();
    seedLiquidBlock();
    seedWalls();
    sort->sort(particles, 0);
    sort->markWater(A, brisel::liquid_param);
    removeLiquidInWalls();
    sort->sort(particles, 0);
    setWallNormals();
}

}  // namespace flip2d
