#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "sim/world.h"
#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "sim/fastmath.h"
#include "legacy/state.h"
#include "transfer/advection.h"
#include "bins/sorter.h"
#include "sheet/shares.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::N;
using brisel::NF;

// A hand-built scene in a fresh default world: zero face velocities,
// all-AIR flags, stuck_reposition on, the random stream from its start.
class Advection : public brisel::test::FreshWorld {
protected:
    void SetUp() override {
        FreshWorld::SetUp();
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) A[i][j] = AIR;
        setFaces(0.0f, 0.0f);
    }
    static void setFaces(float ux, float uy) {
        for (int i = 0; i < NF; ++i)
            for (int j = 0; j < NF; ++j) {
                u[0][i][j] = ux;
                u[1][i][j] = uy;
            }
    }
    // A dense (dens 1) scene particle of mass 1 that owns its mass.
    static _particle* add(float x, float y, signed char type = FLUID) {
        _particle* q = new _particle;
        q->pos[0] = x;
        q->pos[1] = y;
        q->type = type;
        q->dens = 1.0f;
        q->mass = 1.0f;
        q->mass_list.push_back({1.0f, q});
        particles.push_back(q);
        return q;
    }
    // A point at fraction (fx, fy) of cell (i, j).
    static _particle* addInCell(int i, int j, float fx, float fy, signed char type = FLUID) {
        return add((i + fx) / N, (j + fy) / N, type);
    }
    // Two unit masses in each cell of a plus centred on (ci, cj): after
    // reclassification (ci, cj) is the only liquid cell with liquid on all
    // four sides.
    static std::vector<_particle*> addLiquidPlus(int ci, int cj, float vx, float vy) {
        std::vector<_particle*> out;
        const int di[] = {0, -1, 1, 0, 0}, dj[] = {0, 0, 0, -1, 1};
        for (int k = 0; k < 5; ++k)
            for (float f : {0.3f, 0.7f}) {
                _particle* q = addInCell(ci + di[k], cj + dj[k], f, 1.0f - f);
                q->vel[0] = vx;
                q->vel[1] = vy;
                out.push_back(q);
            }
        return out;
    }
    static bool alive(const _particle* q) { return std::find(particles.begin(), particles.end(), q) != particles.end(); }
    // The particle lies in cell (i, j), at 0.25 … 0.75 of it on both axes.
    static void expectJitteredInto(const _particle* q, int i, int j) {
        const float fx = q->pos[0] * N - i, fy = q->pos[1] * N - j;
        EXPECT_GE(fx, 0.25f - 1e-4f);
        EXPECT_LE(fx, 0.75f + 1e-4f);
        EXPECT_GE(fy, 0.25f - 1e-4f);
        EXPECT_LE(fy, 0.75f + 1e-4f);
    }
};

// Moving, clamping into the box and pushing off single wall particles.
TEST_F(Advection, MovesClampsAndPushesOffWalls) {
    struct Case {
        const char* what;
        float ux, uy;  // uniform face velocities
        float x, y, vx, vy;
        bool wall;
        float wx, wy, nx, ny;
        float ex, ey, evx, evy;  // expected
        float tol;
    } cases[] = {
        {"moves with the grid", 1.0f, -0.5f, 0.5f, 0.5f, 0.1f, 0.2f, false, 0, 0, 0, 0,
         static_cast<float>(0.5 + 0.006), static_cast<float>(0.5 - 0.003), 0.1f, 0.2f, 0.0f},
        {"clamped into the box", 0, 0, 0.0f, 1.2f, 0.1f, 0.2f, false, 0, 0, 0, 0, 0.025f, 0.975f, 0.1f, 0.2f, 0.0f},
        {"pushed up, falling", 0, 0, 0.5f, 0.5f, 0.3f, -2.0f, true, 0.5f, 0.49f, 0, 1, 0.5f, 0.50875f, 0.3f, 0.0f, 1e-6f},
        {"pushed up, rising", 0, 0, 0.5f, 0.5f, 0.3f, 2.0f, true, 0.5f, 0.49f, 0, 1, 0.5f, 0.50875f, 0.3f, 0.0f, 1e-6f},
        {"no normal: radially", 0, 0, 0.51f, 0.5f, 1.0f, 0.5f, true, 0.5f, 0.5f, 0, 0, 0.51875f, 0.5f, 0.0f, 0.5f, 1e-6f},
        {"no normal, on it: stays", 0, 0, 0.5f, 0.5f, 1.0f, 0.5f, true, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 1.0f, 0.5f, 0.0f},
        {"beyond the clearance", 0, 0, 0.5f, 0.52f, 1.0f, 0.5f, true, 0.5f, 0.5f, 0, 1, 0.5f, 0.52f, 1.0f, 0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setFaces(c.ux, c.uy);
        _particle* q = add(c.x, c.y);
        q->vel[0] = c.vx;
        q->vel[1] = c.vy;
        _particle* w = nullptr;
        if (c.wall) {
            w = add(c.wx, c.wy, WALL);
            w->normal[0] = c.nx;
            w->normal[1] = c.ny;
        }
        advect_particle();
        ASSERT_TRUE(alive(q));
        EXPECT_NEAR(q->pos[0], c.ex, c.tol);
        EXPECT_NEAR(q->pos[1], c.ey, c.tol);
        EXPECT_EQ(q->vel[0], c.evx);
        EXPECT_EQ(q->vel[1], c.evy);
        if (w != nullptr) {
            EXPECT_EQ(w->pos[0], c.wx);
            EXPECT_EQ(w->pos[1], c.wy);
        }
        TearDown();
        SetUp();
    }
}

// The push-out keeps its copy of the walls from one call to the next only
// while they stay as they were: a wall that moves, turns or joins between
// two calls pushes from where it is then.
TEST_F(Advection, PushesOffTheWallsAsTheyAreAtEachCall) {
    _particle* w = add(0.5f, 0.49f, WALL);
    w->normal[1] = 1.0f;
    // Where a liquid particle placed at (0.5, 0.5) ends up (a wall a
    // hundredth away pushes it to three quarters of a cell, 0.01875).
    struct Call {
        const char* what;
        void (*change)(_particle* wall);
        float x, y;
    } calls[] =
        {
            {"below, facing up", [](_particle*) {}, 0.5f, 0.50875f},
            {"the same walls again", [](_particle*) {}, 0.5f, 0.50875f},
            {"moved above, facing down",
             [](_particle* wall) {
        wall->pos[1] = 0.51f;
        wall->normal[1] = -1.0f;
             },
             0.5f, 0.49125f},
            {"turned to face up", [](_particle* wall) { wall->normal[1] = 1.0f; }, 0.5f, 0.50875f},
            // It pushes from where the first one left the particle, 0.00125
            // below it.
            {"a second wall on it, facing right",
             [](_particle*) {
        _particle* other = add(0.5f, 0.51f, WALL);
        other->normal[0] = 1.0f;
             },
             0.5175f, 0.50875f},
      };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        c.change(w);
        _particle* q = add(0.5f, 0.5f);
        advect_particle();
        ASSERT_TRUE(alive(q));
        EXPECT_NEAR(q->pos[0], c.x, 1e-6f);
        EXPECT_NEAR(q->pos[1], c.y, 1e-6f);
        particles.erase(std::find(particles.begin(), particles.end(), q));
        delete q;
    }
}

// Right at the clearance: a wall particle pushes exactly when the rounded
// distance is below it, also where the squared distance alone decides
// that it does not.
TEST_F(Advection, PushesExactlyInsideTheClearance) {
    const double clearance = 0.75 / N;
    const float wall_y = 0.49f;
    float y = wall_y + static_cast<float>(clearance);
    for (int k = 0; k < 20; ++k) y = std::nextafter(y, 0.0f);
    int pushed = 0, left = 0;
    for (int k = 0; k < 40; ++k, y = std::nextafter(y, 1.0f)) {
        SCOPED_TRACE(y);
        _particle* q = add(0.5f, y);
        q->vel[1] = -1.0f;
        _particle* w = add(0.5f, wall_y, WALL);
        w->normal[1] = 1.0f;
        const bool inside = brisel::length(0.0f, y - wall_y) < clearance;
        advect_particle();
        EXPECT_EQ(q->vel[1] == 0.0f, inside);
        EXPECT_EQ(q->pos[1] != y, inside);
        (inside ? pushed : left) += 1;
        TearDown();
        SetUp();
    }
    EXPECT_GT(pushed, 0);
    EXPECT_GT(left, 0);
}

// In a wall cell a seeded particle is deleted and its shares go back to
// their origins' own entries (masses are recomputed later, not here); a
// generation-0 particle is moved into the one interior liquid cell with a
// velocity resampled there. The wall particle is never handled.
TEST_F(Advection, SeededInAWallCellIsDeletedOriginalIsRepositioned) {
    const std::vector<_particle*> liquid = addLiquidPlus(20, 20, 0.5f, -0.25f);
    _particle* o1 = liquid[0];
    _particle* o2 = liquid[5];
    o1->mass_list[0].m = 0.75f;
    o2->mass_list[0].m = 0.5f;
    _particle* w = addInCell(5, 5, 0.02f, 0.02f, WALL);
    A[5][5] = WALL;
    _particle* seeded = addInCell(5, 5, 0.8f, 0.9f);
    seeded->gen = 1;
    seeded->mass_list = {{0.25f, o1}, {0.5f, o2}};
    seeded->mass = 0.75f;
    _particle* original = addInCell(5, 5, 0.9f, 0.8f);
    original->vel[0] = original->vel[1] = 9.0f;

    advect_particle();

    EXPECT_FALSE(alive(seeded));
    EXPECT_EQ(particles.size(), 12u);
    EXPECT_EQ(o1->mass_list[0].m, 1.0f);
    EXPECT_EQ(o2->mass_list[0].m, 1.0f);
    EXPECT_EQ(o1->mass, 1.0f);

    ASSERT_TRUE(alive(original));
    expectJitteredInto(original, 20, 20);
    EXPECT_EQ(original->remove, 0);
    // A blend of its own old velocity and the liquid's around it.
    EXPECT_GT(original->vel[0], 0.5f);
    EXPECT_LT(original->vel[0], 9.0f);
    EXPECT_GT(original->vel[1], -0.25f);
    EXPECT_LT(original->vel[1], 9.0f);

    EXPECT_EQ(w->pos[0], (5 + 0.02f) / N);
    EXPECT_EQ(w->pos[1], (5 + 0.02f) / N);
    // The flags were recomputed from the particles.
    EXPECT_EQ(A[5][5], WALL);
    EXPECT_EQ(A[20][20], FLUID);
    EXPECT_EQ(A[30][30], AIR);
}

// Liquid without an interior cell: a stuck original stays where it is,
// unmarked, and the pass ends.
TEST_F(Advection, WithoutInteriorLiquidStuckOriginalsStay) {
    for (float f : {0.3f, 0.7f}) addInCell(20, 20, f, f);
    A[5][5] = WALL;
    _particle* original = addInCell(5, 5, 0.5f, 0.5f);
    original->vel[0] = 2.0f;
    advect_particle();
    ASSERT_TRUE(alive(original));
    EXPECT_EQ(original->pos[0], 5.5f / N);
    EXPECT_EQ(original->pos[1], 5.5f / N);
    EXPECT_EQ(original->vel[0], 2.0f);
    EXPECT_EQ(original->remove, 0);
}

// Which seeded particles count as stuck: inside a wall cell always; sparse
// (dens < 0.15) ones directly below or above a wall cell only while
// stuck_reposition is on; never beside one.
TEST_F(Advection, StrandedNextToAWallOnlyWithStuckRepositionOn) {
    struct Case {
        const char* what;
        int stuck_on;
        float dens;
        int wi, wj;  // the wall cell; the particle sits in cell (10, 10)
        bool deleted;
    } cases[] = {
        {"sparse above a wall", 1, 0.1f, 10, 9, true},
        {"sparse below a wall", 1, 0.1f, 10, 11, true},
        {"sparse beside a wall", 1, 0.1f, 11, 10, false},
        {"dense enough above a wall", 1, 0.15f, 10, 9, false},
        {"switch off: sparse above a wall", 0, 0.1f, 10, 9, false},
        {"switch off: inside a wall cell", 0, 1.0f, 10, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stuck_reposition = c.stuck_on;
        _particle* origin = add(0.8f, 0.8f);
        origin->mass_list[0].m = 0.5f;
        A[c.wi][c.wj] = WALL;
        _particle* s = addInCell(10, 10, 0.5f, 0.5f);
        s->gen = 1;
        s->dens = c.dens;
        s->mass_list = {{0.5f, origin}};
        s->mass = 0.5f;
        advect_particle();
        EXPECT_EQ(!alive(s), c.deleted);
        EXPECT_EQ(origin->mass_list[0].m, c.deleted ? 1.0f : 0.5f);
        TearDown();
        SetUp();
    }
}

// Three stuck originals and one interior cell: the cell is used three
// times, each particle at its own random spot in it.
TEST_F(Advection, ThreeStuckParticlesShareTheOnlyInteriorCell) {
    addLiquidPlus(20, 20, 0.0f, 0.0f);
    A[5][5] = WALL;
    std::vector<_particle*> stuck;
    for (float f : {0.2f, 0.5f, 0.8f}) stuck.push_back(addInCell(5, 5, f, f));
    advect_particle();
    for (const _particle* q : stuck) {
        ASSERT_TRUE(alive(q));
        expectJitteredInto(q, 20, 20);
    }
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b)
            EXPECT_TRUE(stuck[a]->pos[0] != stuck[b]->pos[0] || stuck[a]->pos[1] != stuck[b]->pos[1]);
}

// A permutation drawing one rand() per entry after the first; lists of 0
// or 1 entries draw nothing and stay as they are.
TEST(RandShuffle, PermutesDrawingOneNumberPerEntryAfterTheFirst) {
    for (int size : {0, 1, 2, 10}) {
        std::vector<_ipos> list;
        for (int k = 0; k < size; ++k) list.push_back({k, -k});
        brisel::defaultWorld().random.seed(5);
        my_rand_shuffle(list);
        const int next = brisel::defaultWorld().random.next();
        brisel::defaultWorld().random.seed(5);
        for (int k = 1; k < size; ++k) brisel::defaultWorld().random.next();
        EXPECT_EQ(next, brisel::defaultWorld().random.next()) << size;
        std::vector<int> seen;
        for (const _ipos& c : list) {
            EXPECT_EQ(c.j, -c.i);
            seen.push_back(c.i);
        }
        std::sort(seen.begin(), seen.end());
        for (int k = 0; k < size; ++k) EXPECT_EQ(seen[k], k) << size;
    }
}

}  // namespace
