#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "sim/world.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "bins/sorter.h"
#include "sheet/density.h"
#include "legacy/default_world.h"

namespace {

// Every test starts from a fresh scene without jitter and leaves the switch
// as it found it.
class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        saved_jitter = jittered;
        jittered = 0;
        flip2d::init();
    }
    void TearDown() override {
        jittered = saved_jitter;
        flip2d::init();
    }
    static _particle* at(float x, float y) {
        for (_particle* q : particles)
            if (std::fabs(q->pos[0] - x) < 1e-6f && std::fabs(q->pos[1] - y) < 1e-6f) return q;
        return nullptr;
    }
    int saved_jitter = 0;
};

TEST_F(Scene, RestDensityOfTheHalfCellLattice) { EXPECT_NEAR(max_dens, 21.875f, 1e-4f); }

// The block lies on the calibration lattice, so a particle with a full
// neighbourhood reads 1 at the first step.
TEST_F(Scene, DeepLiquidReadsDensityOne) {
    sort->sort(particles, 0);
    compute_average_position_density();
    for (auto [x, y] : {std::pair{0.15625f, 0.20625f}, {0.14375f, 0.19375f}, {0.08125f, 0.30625f}}) {
        const _particle* q = at(x, y);
        ASSERT_NE(q, nullptr);
        EXPECT_NEAR(q->dens, 1.0f, 1e-6f) << x << "," << y;
    }
    EXPECT_EQ(at(0.0125f, 0.0125f)->dens, 1.0f);  // walls read 1
}

// 660 liquid particles column by column (bottom to top), then 245 wall
// particles column by column; every one a fresh scene particle.
TEST_F(Scene, OrderAndCounts) {
    ASSERT_EQ(particles.size(), 905u);
    for (int k = 0; k < 660; ++k) {
        const _particle* q = particles[k];
        ASSERT_EQ(q->type, FLUID) << k;
        EXPECT_FLOAT_EQ(q->pos[0], float(0.03125 + 0.0125 * (k / 30))) << k;
        EXPECT_FLOAT_EQ(q->pos[1], float(0.03125 + 0.0125 * (k % 30))) << k;
    }
    int ring = 0, disc = 0;
    for (int k = 660; k < 905; ++k) {
        const _particle* q = particles[k];
        ASSERT_EQ(q->type, WALL) << k;
        const _particle* prev = particles[k - 1];
        if (k > 660) {
            EXPECT_TRUE(q->pos[0] > prev->pos[0] || (q->pos[0] == prev->pos[0] && q->pos[1] > prev->pos[1]))
                << k;
        }
        const float x = q->pos[0], y = q->pos[1];
        (x < 0.025f || x > 0.975f || y < 0.025f || y > 0.975f ? ring : disc)++;
    }
    EXPECT_EQ(ring, 156);
    EXPECT_EQ(disc, 89);
    for (_particle* q : particles) {
        EXPECT_EQ(q->mass, 1.0f);
        ASSERT_EQ(q->mass_list.size(), 1u);
        EXPECT_EQ(q->mass_list[0].m, 1.0f);
        EXPECT_EQ(q->mass_list[0].origin, q);
        EXPECT_EQ(q->gen, 0);
        EXPECT_EQ(q->dens, 1.0f);
        EXPECT_EQ(q->vel[0], 0.0f);
        EXPECT_EQ(q->vel[1], 0.0f);
    }
}

TEST_F(Scene, CellsAreFlaggedAndNoLiquidStartsInAWall) {
    EXPECT_EQ(A[5][5], FLUID);
    EXPECT_EQ(A[0][0], WALL);
    EXPECT_EQ(A[39][20], WALL);
    EXPECT_EQ(A[38][1], WALL);  // inside the quarter disc
    EXPECT_EQ(A[20][20], AIR);
    for (const _particle* q : particles) {
        if (q->type == FLUID) {
            EXPECT_NE(A[sort->cellIndex(q->pos[0])][sort->cellIndex(q->pos[1])], WALL);
        }
    }
}

TEST_F(Scene, WallNormals) {
    struct Case {
        float x, y, nx, ny;
    };
    const float s = std::sqrt(0.5f);
    const Case cases[] = {{0.0125f, 0.0125f, s, s},   {0.5125f, 0.0125f, 0, 1}, {0.9875f, 0.5125f, -1, 0},
                          {0.0125f, 0.9875f, s, -s},  {0.9875f, 0.9875f, -s, -s}, {0.0125f, 0.5125f, 1, 0},
                          {0.5125f, 0.9875f, 0, -1}};
    for (const Case& c : cases) {
        const _particle* q = at(c.x, c.y);
        ASSERT_NE(q, nullptr) << c.x << "," << c.y;
        EXPECT_NEAR(q->normal[0], c.nx, 1e-6) << c.x << "," << c.y;
        EXPECT_NEAR(q->normal[1], c.ny, 1e-6) << c.x << "," << c.y;
    }
    for (const _particle* q : particles) {
        if (q->type == FLUID) {
            EXPECT_EQ(q->normal[0], 0.0f);
            EXPECT_EQ(q->normal[1], 0.0f);
        } else {
            EXPECT_NEAR(std::hypot(q->normal[0], q->normal[1]), 1.0f, 1e-6);
        }
    }
    // On the rim of the quarter disc the normal points away from the corner.
    const _particle* rim = at(0.7375f, 0.1125f);
    ASSERT_NE(rim, nullptr);
    const float ox = rim->pos[0] - 1.0f, oy = rim->pos[1];
    EXPECT_GT((rim->normal[0] * ox + rim->normal[1] * oy) / std::hypot(ox, oy), 0.7f);
}

// A reset rebuilds the population on the same grids, with zeroed faces.
TEST_F(Scene, ResetReusesGridsAndRepeatsPositions) {
    std::vector<float> first;
    for (const _particle* q : particles) first.insert(first.end(), {q->pos[0], q->pos[1]});
    char** flags = A;
    float** surface = SL;
    float*** faces = u;
    u[0][40][39] = 3.0f;
    u[1][39][40] = 3.0f;
    u_save[0][0][0] = 3.0f;
    particles[0]->gen = 2;  // as if seeded
    flip2d::init();
    EXPECT_EQ(A, flags);
    EXPECT_EQ(SL, surface);
    EXPECT_EQ(u, faces);
    EXPECT_EQ(u[0][40][39], 0.0f);
    EXPECT_EQ(u[1][39][40], 0.0f);
    EXPECT_EQ(u_save[0][0][0], 0.0f);
    ASSERT_EQ(particles.size() * 2, first.size());
    for (size_t k = 0; k < particles.size(); ++k) {
        EXPECT_EQ(particles[k]->pos[0], first[2 * k]) << k;
        EXPECT_EQ(particles[k]->pos[1], first[2 * k + 1]) << k;
        EXPECT_EQ(particles[k]->gen, 0);
    }
}

// Jitter moves liquid by multiples of 0.0001 up to 0.005 per axis; wall
// particles stay on their cell centres but draw their two numbers too.
TEST_F(Scene, JitterRule) {
    jittered = 1;
    brisel::defaultWorld().random.seed(99);
    flip2d::init();
    const int after = brisel::defaultWorld().random.next();
    brisel::defaultWorld().random.seed(99);
    for (int k = 0; k < 2 * 905; ++k) brisel::defaultWorld().random.next();
    EXPECT_EQ(brisel::defaultWorld().random.next(), after);  // two draws per particle, walls included

    ASSERT_EQ(particles.size(), 905u);
    int moved = 0;
    for (int k = 0; k < 660; ++k) {
        const _particle* q = particles[k];
        const double lattice[2] = {0.03125 + 0.0125 * (k / 30), 0.03125 + 0.0125 * (k % 30)};
        for (int a = 0; a < 2; ++a) {
            const double off = q->pos[a] - float(lattice[a]);
            EXPECT_LE(std::fabs(off), 0.005 + 1e-7) << k;
            EXPECT_NEAR(off / 0.0001, std::round(off / 0.0001), 1e-3) << k;
            if (off != 0) ++moved;
        }
    }
    EXPECT_GT(moved, 1000);
    for (int k = 660; k < 905; ++k) {
        const _particle* q = particles[k];
        for (int a = 0; a < 2; ++a) {
            const double cell = (q->pos[a] - 0.0125) / 0.025;
            EXPECT_NEAR(cell, std::round(cell), 1e-5) << k;
        }
    }
}

}  // namespace
