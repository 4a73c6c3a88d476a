#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "transfer/mapper.h"
#include "bins/sorter.h"
#include "legacy/default_world.h"

using brisel::N;
using brisel::NF;

namespace {

// A face grid pair of its own, so these tests do not depend on the scene.
float*** faceGrids() {
    static float*** g = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
    return g;
}

// One set of bins for the file: bins are never freed, like the program's own.
sorter& sharedBins() {
    static sorter* bins = new sorter(N);
    return *bins;
}

void fillFaces(float*** g, float value) {
    for (int i = 0; i < NF; ++i)
        for (int j = 0; j <= NF - 1; ++j) g[0][i][j] = g[1][i][j] = value;
}

// Particles in domain units built from cell-unit coordinates, owned here.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override { fillFaces(u, 99.0f); }

    _particle* add(float cx, float cy, float vx, float vy, signed char type = FLUID, float mass = 1.0f) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = cx / N;
        q->pos[1] = cy / N;
        q->vel[0] = vx;
        q->vel[1] = vy;
        q->type = type;
        q->mass = mass;
        list.push_back(q);
        return q;
    }

    void transfer() {
        bins.sort(list, 0);
        mapper::mapP2G(&bins, list, u, N);
    }

    float*** u = faceGrids();
    sorter& bins = sharedBins();
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
};

}  // namespace

TEST(Linear, TwoByTwoSamplesInsideClampedAndBelow) {
    static float** q = alloc2D<float>(2);
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) q[a][b] = 1.0f + 2.0f * a + b;
    struct Case {
        float x, y, expected;
    };
    // Between the last index 1 and the count 2 the value extrapolates (7 at
    // (2, 2)); beyond the count it is clamped; below 0 it is the first sample.
    const Case cases[] = {{0.5f, 0.5f, 2.5f}, {2.0f, 2.0f, 7.0f}, {3.0f, 3.0f, 7.0f}, {-1.0f, -1.0f, 1.0f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(linear(q, c.x, c.y, 2, 2), c.expected) << c.x << "," << c.y;
}

TEST_F(Transfer, FetchReadsTheStaggeredSamplesAndReproducesALinearField) {
    // Bilinear interpolation is exact on a linear field, including its
    // extrapolation, so any half-cell offset error shows at once.
    for (int i = 0; i < NF; ++i)
        for (int j = 0; j < NF; ++j) {
            u[0][i][j] = 3.0f * i + 5.0f * (j + 0.5f);  // x-face (i, j) sits at (i, j + 0.5)
            u[1][i][j] = 2.0f * (i + 0.5f) - 7.0f * j;  // y-face (i, j) sits at (i + 0.5, j)
        }
    const float points[][2] = {{0.5f, 0.5f}, {0.3125f, 0.71875f}, {0.9f, 0.06f}, {0.02f, 0.98f}};
    for (const auto& pt : points) {
        float pos[2] = {pt[0], pt[1]};
        float out[2];
        mapper::fetchVelocity(pos, out, u, N);
        const float X = pt[0] * N, Y = pt[1] * N;
        EXPECT_NEAR(out[0], 3.0f * X + 5.0f * Y, 1e-3) << X << "," << Y;
        EXPECT_NEAR(out[1], 2.0f * X - 7.0f * Y, 1e-3) << X << "," << Y;
    }
}

TEST_F(Transfer, FetchExtrapolatesPastTheLastRowAndClampsBelowZero) {
    // x-faces: rows 38 and 39 along y hold 1 and 2, everything else is far off.
    for (int i = 0; i < NF; ++i) {
        u[0][i][38] = 1.0f;
        u[0][i][39] = 2.0f;
    }
    float top[2] = {0.5f, 0.99f};  // Y = 39.1: weights -0.1 and 1.1
    float out[2];
    mapper::fetchVelocity(top, out, u, N);
    EXPECT_NEAR(out[0], -0.1f * 1.0f + 1.1f * 2.0f, 1e-5);

    // y-faces: the first column holds 7; left of the box it is read as is.
    for (int j = 0; j < NF; ++j) u[1][0][j] = 7.0f;
    float left[2] = {-0.3f, 0.5f};
    mapper::fetchVelocity(left, out, u, N);
    EXPECT_FLOAT_EQ(out[1], 7.0f);
}

// Reading two grid pairs at once gives each pair's own fetch, bit for bit,
// inside the box, past its sides (clamped and extrapolated) and at NaN.
TEST_F(Transfer, FetchOfTwoGridsIsTwoFetches) {
    static float*** other = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
    for (int i = 0; i < NF; ++i)
        for (int j = 0; j < NF; ++j) {
            u[0][i][j] = std::sin(0.7f * i + 0.3f * j);
            u[1][i][j] = std::cos(0.2f * i - 0.9f * j);
            other[0][i][j] = 1.0f / (1 + i + 2 * j);
            other[1][i][j] = 0.5f * i - 0.25f * j;
        }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float points[][2] = {{0.5f, 0.5f}, {0.3125f, 0.71875f}, {0.9f, 0.06f}, {0.02f, 0.99f}, {0.0f, 0.0f},
                               {1.0f, 1.0f}, {-0.3f, 1.4f}, {0.987f, 0.0125f}, {nan, 0.4f}, {0.6f, nan}};
    for (const auto& pt : points) {
        float pos[2] = {pt[0], pt[1]};
        float a[2], b[2], both_a[2], both_b[2];
        mapper::fetchVelocity(pos, a, u, N);
        mapper::fetchVelocity(pos, b, other, N);
        mapper::fetchVelocities(pos, u, other, N, both_a, both_b);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(std::memcmp(&a[k], &both_a[k], sizeof(float)), 0) << pt[0] << "," << pt[1] << " " << k;
            EXPECT_EQ(std::memcmp(&b[k], &both_b[k], sizeof(float)), 0) << pt[0] << "," << pt[1] << " " << k;
        }
    }
}

TEST_F(Transfer, GridToParticleOverwritesEveryParticleIncludingWalls) {
    fillFaces(u, 0.0f);
    for (int i = 0; i < NF; ++i)
        for (int j = 0; j < NF; ++j) u[0][i][j] = static_cast<float>(i);
    _particle* liquid = add(10.0f, 10.5f, 5.0f, 5.0f);
    _particle* wall = add(20.0f, 20.5f, 5.0f, 5.0f, WALL);
    mapper::mapG2P(list, u, N);
    EXPECT_NEAR(liquid->vel[0], 10.0f, 1e-4);
    EXPECT_FLOAT_EQ(liquid->vel[1], 0.0f);
    EXPECT_NEAR(wall->vel[0], 20.0f, 1e-4);
    EXPECT_FLOAT_EQ(wall->vel[1], 0.0f);
}

TEST_F(Transfer, FacesWithoutLiquidInReachAreZeroEvenNextToWallParticles) {
    add(10.5f, 10.5f, 1.0f, -2.0f);
    add(30.5f, 30.5f, 4.0f, 4.0f, WALL);
    transfer();
    // The liquid particle's own faces carry its velocity...
    EXPECT_FLOAT_EQ(u[0][10][10], 1.0f);
    EXPECT_FLOAT_EQ(u[0][11][10], 1.0f);
    EXPECT_FLOAT_EQ(u[1][10][10], -2.0f);
    EXPECT_FLOAT_EQ(u[1][10][11], -2.0f);
    // ...the wall particle's do not, and every other face is cleared.
    EXPECT_EQ(u[0][30][30], 0.0f);
    EXPECT_EQ(u[1][30][31], 0.0f);
    EXPECT_EQ(u[0][N][N - 1], 0.0f);
    EXPECT_EQ(u[1][N - 1][N], 0.0f);
}

TEST_F(Transfer, AParticleOnTheSamplePointDominatesByItsNearSingularWeight) {
    // x-face (10, 10) samples at (10, 10.5). One particle on it, one half a
    // cell away with twice the mass: weights 195998.98 and 2 x 6.84.
    add(10.0f, 10.5f, 1.0f, 0.0f);
    add(10.5f, 10.5f, -1.0f, 0.0f, FLUID, 2.0f);
    transfer();
    const double w0 = 195998.98, w1 = 2 * 6.84;
    EXPECT_NEAR(u[0][10][10], (w0 - w1) / (w0 + w1), 1e-5);
    EXPECT_GT(u[0][10][10], 0.9998f);
}

TEST_F(Transfer, VelocitiesAreAveragedByMass) {
    // Two particles at the same distance from x-face (10, 10): the face
    // takes the mass-weighted mean (1 x 0 + 3 x 4) / 4 = 3.
    add(9.5f, 10.5f, 0.0f, 0.0f, FLUID, 1.0f);
    add(10.5f, 10.5f, 4.0f, 0.0f, FLUID, 3.0f);
    transfer();
    EXPECT_NEAR(u[0][10][10], 3.0f, 1e-5);
}

TEST_F(Transfer, CandidateBlocksReachTwoCellsAlongAFaceAndOneAcrossIt) {
    // x-face (10, 10) at (10, 10.5). A particle 1.3 cells up along the face
    // (cell (10, 11)) is counted; one 1.2 cells across it (cell (11, 10)) is
    // within the radius but outside the block.
    add(10.0f, 11.8f, 2.0f, 0.0f);
    add(11.2f, 10.5f, 6.0f, 0.0f);
    transfer();
    EXPECT_FLOAT_EQ(u[0][10][10], 2.0f);

    // The same rule turned by a quarter for y-face (20, 20) at (20.5, 20).
    owned.clear();
    list.clear();
    add(21.8f, 20.0f, 0.0f, 3.0f);
    add(20.5f, 21.2f, 0.0f, 5.0f);
    transfer();
    EXPECT_FLOAT_EQ(u[1][20][20], 3.0f);
}

#ifndef BRISEL_WINDOWS_VARIANT
TEST_F(Transfer, TwoStageEstimateAveragesOnlyWhenThePredictionStaysInLiquid) {
    // u = (X, 0) in cell units: at x = 0.5 the first stage reads 20, the
    // predicted point is X = 40 (0.5 + 0.006 x 20) = 24.8, in cell (24, 20).
    fillFaces(u, 0.0f);
    for (int i = 0; i < NF; ++i)
        for (int j = 0; j < NF; ++j) u[0][i][j] = static_cast<float>(i);
    static char** A = alloc2D<char>(N);
    A[24][20] = AIR;
    float pos[2] = {0.5f, 0.5f};
    float out[2];
    mapper::fetchVelocity_RK2(A, pos, out, u, N, 0.006f);
    EXPECT_NEAR(out[0], 20.0f, 1e-4);  // predicted cell is air: one stage only
    A[24][20] = FLUID;
    mapper::fetchVelocity_RK2(A, pos, out, u, N, 0.006f);
    EXPECT_NEAR(out[0], 0.5f * (20.0f + 24.8f), 1e-4);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
}
#endif
