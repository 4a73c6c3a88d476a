#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <gtest/gtest.h>

#include "support/world_support.h"
#include "sim/world.h"
#include "legacy/state.h"
#include "bins/sorter.h"
#include "sheet/corrector.h"
#include "sheet/shares.h"
#include "legacy/default_world.h"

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
        _particle* q = brisel::test::handMade(x, y, type);
        q->vel[0] = vx;
        q->vel[1] = vy;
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

// Runs the body on one thread, so that the jitter draws its numbers from
// rand() in list order, and restores the thread count.
template <class Body>
void onOneThread(Body&& body) {
#ifdef _OPENMP
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    body();
    omp_set_num_threads(saved);
#else
    body();
#endif
}

// Coincident liquid particles have no spring direction; each takes a
// random offset in [-0.01 re, 0.01 re] per axis, with mean zero. Many
// coincident pairs far apart: every offset within that range, both signs on
// both axes, and a mean offset near zero. A one-sided offset has mean
// 0.005 re; the mean of 450 symmetric ones spreads by about 0.00027 re, and
// the bound of 0.0015 re is five times that (on one thread the seed fixes
// the draws anyway).
TEST_F(Correction, CoincidentParticlesSeparateByOffsetsOfMeanZero) {
    std::vector<_particle*> pairs;
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 15; ++j) {
            const float x = 0.1f + 0.05f * i, y = 0.1f + 0.05f * j;
            pairs.push_back(add(x, y, FLUID));
            pairs.push_back(add(x, y, FLUID));
        }
    std::vector<float> start;
    for (const _particle* q : pairs) start.insert(start.end(), {q->pos[0], q->pos[1]});
    onOneThread([&] { correct(); });

    const double reach = 0.01 * re * 1.0001;
    double sum[2] = {0, 0};
    int negative[2] = {0, 0}, positive[2] = {0, 0}, apart = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k)
        for (int a = 0; a < 2; ++a) {
            const double offset = static_cast<double>(pairs[k]->pos[a]) - start[2 * k + a];
            ASSERT_LE(std::fabs(offset), reach) << "particle " << k << ", axis " << a;
            sum[a] += offset;
            negative[a] += offset < 0;
            positive[a] += offset > 0;
        }
    for (std::size_t k = 0; k < pairs.size(); k += 2)
        apart += pairs[k]->pos[0] != pairs[k + 1]->pos[0] || pairs[k]->pos[1] != pairs[k + 1]->pos[1];
    for (int a = 0; a < 2; ++a) {
        EXPECT_GT(negative[a], 150) << "axis " << a;
        EXPECT_GT(positive[a], 150) << "axis " << a;
        EXPECT_LT(std::fabs(sum[a] / pairs.size()), 0.15 * 0.01 * re) << "axis " << a;
    }
    EXPECT_GE(apart, 220);
}

// A clump of particles on one point (what a hard push into a corner
// leaves) spreads about that point instead of moving as a whole: each
// particle sums 39 offsets, so a one-sided offset would carry the clump
// 39 x 0.005 re = 0.195 re towards +x, +y in one correction.
TEST_F(Correction, ClumpOfCoincidentParticlesSpreadsAboutItsPoint) {
    const float x = 0.41f, y = 0.62f;
    std::vector<_particle*> clump;
    for (int k = 0; k < 40; ++k) clump.push_back(add(x, y, FLUID));
    onOneThread([&] { correct(); });
    double centre[2] = {0, 0}, spread = 0;
    for (const _particle* q : clump) {
        centre[0] += (q->pos[0] - static_cast<double>(x)) / clump.size();
        centre[1] += (q->pos[1] - static_cast<double>(y)) / clump.size();
        spread = std::max(spread, std::hypot(q->pos[0] - static_cast<double>(x), q->pos[1] - static_cast<double>(y)));
    }
    // The centre's spread is about 0.006 re per axis; the clump's own about
    // 0.036 re.
    EXPECT_LT(std::fabs(centre[0]), 0.03 * re);
    EXPECT_LT(std::fabs(centre[1]), 0.03 * re);
    EXPECT_GT(spread, 0.02 * re);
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

namespace {

// A crowded clump on the floor of the tank: the springs of its many close
// pairs add up to a push of many cells, but no particle leaves the unit
// square (a particle outside it is outside the tank for good).
TEST_F(Correction, CrowdedClumpStaysInTheTank) {
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) add(0.5f + 0.12f * re * i, 0.004f + 0.12f * re * j, FLUID);
    correct();
    float lowest = 1.0f, highest = 0.0f;
    for (const _particle* q : particles) {
        lowest = std::min(lowest, q->pos[1]);
        highest = std::max(highest, q->pos[1]);
        EXPECT_GE(q->pos[0], 0.0f);
        EXPECT_LE(q->pos[0], 1.0f);
    }
    EXPECT_GE(lowest, 0.0f);
    EXPECT_LE(highest, 1.0f);
    EXPECT_GT(highest - 0.004f - 11 * 0.12f * re, re) << "the clump should be pushed apart by more than re";
}

}  // namespace
