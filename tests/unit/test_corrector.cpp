#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/world.h"
#include "core/state.h"
#include "grid/sorter.h"
#include "sheet/corrector.h"
#include "sheet/shares.h"

namespace {

// The frame step's values: dt = 0.006, correction radius half a cell.
constexpr float step_dt = 0.006f;
constexpr float re = 0.0125f;

// A hand-built scene in the global particle list and bins.
class Correction : public ::testing::Test {
protected:
    void SetUp() override {
        if (sort == nullptr) sort = new sorter(40);
        clear();  // `particles` owns its records (a scene may be left from another test)
        brisel::defaultWorld().random.seed(1);
    }
    void TearDown() override { clear(); }
    // Empties the population and the bins, which must not keep pointers to
    // deleted records.
    static void clear() {
        for (_particle* q : particles) sheet::destroyParticle(q);
        particles.clear();
        sort->sort(particles, 0);
    }
    _particle* add(float x, float y, signed char type, float vx = 0.0f, float vy = 0.0f) {
        _particle* q = new _particle;
        q->pos[0] = x;
        q->pos[1] = y;
        q->vel[0] = vx;
        q->vel[1] = vy;
        q->type = type;
        q->mass = 1.0f;
        q->mass_list.push_back({1.0f, q});
        particles.push_back(q);
        return q;
    }
    void correct() { corrector::correct(sort, particles, step_dt, re); }
};

// 50 dt re m (1 - (1/2)^2) = 0.0028125 straight away from the neighbour.
// Pass 1 must read the old positions of both, or the second particle
// would be pushed from where the first already moved to.
TEST_F(Correction, TwoParticlesHalfARadiusApartSpringApart) {
    const float x0 = 0.5f - re / 4, x1 = 0.5f + re / 4, y = 0.3f;
    _particle* a = add(x0, y, FLUID, 1.0f, 0.0f);
    _particle* b = add(x1, y, FLUID, -1.0f, 0.0f);
    correct();
    EXPECT_NEAR(a->pos[0], x0 - 0.0028125f, 2e-7);
    EXPECT_NEAR(b->pos[0], x1 + 0.0028125f, 2e-7);
    EXPECT_EQ(a->pos[1], y);
    EXPECT_EQ(b->pos[1], y);
    // Velocities are resampled at the new positions from the old ones. Its
    // own old position is 0.0028125 away, inside the kernel's distance
    // floor: weight 0.0125^2 / 1e-5 - 1 = 14.625; the other's, 0.0090625
    // away, (0.0125 / 0.0090625)^2 - 1 = 0.9025. The two stay mirror images
    // only if neither sees the other's new velocity.
    const double own = 14.625, other = 0.0125 * 0.0125 / (0.0090625 * 0.0090625) - 1;
    EXPECT_NEAR(a->vel[0], (own - other) / (own + other), 1e-5);
    EXPECT_NEAR(a->vel[0], -b->vel[0], 1e-6);
    EXPECT_EQ(a->vel[1], 0.0f);
}

// The spring scales with the neighbour's mass: next to a half-mass
// particle (a seeded one) a unit particle moves half as far.
TEST_F(Correction, SpringScalesWithTheNeighboursMass) {
    const float x0 = 0.5f - re / 4, x1 = 0.5f + re / 4, y = 0.3f;
    _particle* a = add(x0, y, FLUID);
    _particle* b = add(x1, y, FLUID);
    b->mass = 0.5f;
    correct();
    EXPECT_NEAR(a->pos[0], x0 - 0.0028125f / 2, 2e-7);
    EXPECT_NEAR(b->pos[0], x1 + 0.0028125f, 2e-7);
}

// Coincident liquid particles have no spring direction; each takes a
// random offset in [0, 0.01 re] per axis, never negative.
TEST_F(Correction, CoincidentParticlesSeparateByNonNegativeJitter) {
    const float x = 0.41f, y = 0.62f;
    _particle* a = add(x, y, FLUID);
    _particle* b = add(x, y, FLUID);
    correct();
    const double reach = 0.01 * re * 1.0001;
    for (const _particle* q : {a, b}) {
        EXPECT_GE(q->pos[0], x);
        EXPECT_GE(q->pos[1], y);
        EXPECT_LE(q->pos[0] - x, reach);
        EXPECT_LE(q->pos[1] - y, reach);
    }
    EXPECT_TRUE(a->pos[0] != b->pos[0] || a->pos[1] != b->pos[1]);
}

// A liquid particle on a wall particle is pushed 0.05 re along the wall
// normal; a zero normal gives no push, and so does being alone. Wall
// particles keep their position and velocity, and a lone liquid particle
// gets its own velocity back from the resampling.
TEST_F(Correction, WallParticlesPushAlongTheirNormalOnly) {
    struct Case {
        bool wall;
        float nx, ny;
        float dx, dy;
    } cases[] = {
        {true, 1.0f, 0.0f, 0.05f * re, 0.0f},
        {true, 0.0f, -1.0f, 0.0f, -0.05f * re},
        {true, 0.0f, 0.0f, 0.0f, 0.0f},
        {false, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const float x = 0.3f, y = 0.7f;
        _particle* q = add(x, y, FLUID, 0.3f, -0.2f);
        _particle* w = nullptr;
        if (c.wall) {
            w = add(x, y, WALL, 7.0f, 8.0f);
            w->normal[0] = c.nx;
            w->normal[1] = c.ny;
        }
        correct();
        EXPECT_NEAR(q->pos[0] - x, c.dx, 1e-7) << c.nx << "," << c.ny;
        EXPECT_NEAR(q->pos[1] - y, c.dy, 1e-7) << c.nx << "," << c.ny;
        if (c.dx == 0.0f && c.dy == 0.0f) {
            EXPECT_EQ(q->pos[0], x);
            EXPECT_EQ(q->pos[1], y);
        }
        EXPECT_FLOAT_EQ(q->vel[0], 0.3f);
        EXPECT_FLOAT_EQ(q->vel[1], -0.2f);
        if (w != nullptr) {
            EXPECT_EQ(w->pos[0], x);
            EXPECT_EQ(w->pos[1], y);
            EXPECT_EQ(w->vel[0], 7.0f);
            EXPECT_EQ(w->vel[1], 8.0f);
        }
        TearDown();
    }
}

// With no liquid particle in the 3 x 3 cells the velocity passed in comes
// back untouched; wall particles and liquid two cells away do not count.
TEST_F(Correction, ResampleWithoutLiquidNearbyReturnsItsInput) {
    add(0.5f, 0.5f, WALL, 3.0f, 3.0f);
    add(0.5f + 2.5f / 40, 0.5f, FLUID, 5.0f, 5.0f);
    sort->sort(particles, 0);
    float pos[2] = {0.5f, 0.5f};
    float vel[2] = {-0.75f, 0.125f};
    corrector::resample(sort, pos, vel, re);
    EXPECT_EQ(vel[0], -0.75f);
    EXPECT_EQ(vel[1], 0.125f);
}

// Equidistant neighbours weigh by mass: masses 1 and 3 with x-velocities
// 0 and 4 give 3; a liquid particle in the block but beyond re adds nothing.
TEST_F(Correction, ResampleIsTheMassWeightedMeanWithinTheRadius) {
    const float x = 0.5f, y = 0.5f, off = re / 2;
    add(x - off, y, FLUID, 0.0f, 1.0f);
    add(x + off, y, FLUID, 4.0f, 1.0f)->mass = 3.0f;
    add(x, y + 1.5f * re, FLUID, 100.0f, 100.0f);
    sort->sort(particles, 0);
    float pos[2] = {x, y};
    float vel[2] = {9.0f, 9.0f};
    corrector::resample(sort, pos, vel, re);
    EXPECT_NEAR(vel[0], 3.0f, 1e-5);
    EXPECT_NEAR(vel[1], 1.0f, 1e-6);
}

}  // namespace
