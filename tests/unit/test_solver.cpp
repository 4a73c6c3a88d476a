#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "transfer/boundary.h"
#include "transfer/mapper.h"
#include "bins/sorter.h"
#include "pressure/solver.h"
#include "pressure/solver_internal.h"
#include "legacy/default_world.h"

using brisel::N;
using namespace solver::internal;

namespace {

// Grids of its own, shaped like the frame driver's, so the small fixtures do
// not depend on the scene.
class Pressure : public ::testing::Test {
protected:
    // Some tests switch the sub-cell rule off; the program always solves
    // with it on, so that is what every test leaves behind.
    void TearDown() override { solver::setSubcell(1); }
    void SetUp() override {
        solver::setSubcell(1);
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                fA[i][j] = AIR;
                fL[i][j] = 1.6f;  // an empty cell
                fp[i][j] = 0.0f;
                fd[i][j] = 0.0f;
            }
    }

    void liquid(int i, int j) {
        fA[i][j] = FLUID;
        fL[i][j] = -0.4f;  // two unit-mass particles
    }
    void wall(int i, int j) {
        fA[i][j] = WALL;
        fL[i][j] = 1.0f;
    }

    static char** grid() {
        static char** g = alloc2D<char>(N);
        return g;
    }
    template <int K>
    static float** scratch() {
        static float** g = alloc2D<float>(N);
        return g;
    }

    char** fA = grid();
    float** fL = scratch<0>();
    float** fp = scratch<1>();
    float** fd = scratch<2>();
    float** fP = scratch<3>();
    float** fz = scratch<4>();
    float** fy = scratch<5>();
};

// One liquid cell with walls (or the box edge) on three sides and air on the
// fourth. The box edge must act exactly like a wall.
struct SingleCell {
    const char* name;
    int i, j;
    int walls[3][2];  // -1 entries lie outside the box
    int air[2];
};

const SingleCell single_cells[] = {
    {"interior", 5, 5, {{4, 5}, {5, 4}, {5, 6}}, {6, 5}},
    {"left box edge", 0, 5, {{-1, 5}, {0, 4}, {0, 6}}, {1, 5}},
    {"lower left corner", 0, 0, {{-1, 0}, {0, -1}, {0, 1}}, {1, 0}},
    {"upper right corner", N - 1, N - 1, {{N, N - 1}, {N - 1, N}, {N - 1, N - 2}}, {N - 2, N - 1}},
};

}  // namespace

TEST_F(Pressure, MatrixCountsAnAirNeighbourByItsGhostPressure) {
    // Liquid L = -0.4, air L = 1.6, pressure 2: the air side counts as
    // (1.6 / -0.4) 2 = -8, so the row is (4 2 - 3 x 2 + 8) x 1600 = 16000;
    // without the sub-cell rule the air counts as 0: (8 - 6) x 1600 = 3200.
    liquid(5, 5);
    wall(4, 5);
    wall(5, 4);
    wall(5, 6);
    fp[5][5] = 2.0f;
    fp[6][5] = 123.0f;  // never read: air enters through its ghost value
    compute_Ax(fA, fL, fp, fz, N);
    EXPECT_NEAR(fz[5][5], 16000.0f, 0.01f);
    EXPECT_EQ(fz[6][5], 0.0f);
    solver::setSubcell(0);
    compute_Ax(fA, fL, fp, fz, N);
    EXPECT_NEAR(fz[5][5], 3200.0f, 0.01f);
}

TEST_F(Pressure, SingleCellSolvesToMinusDOver8000AndTheBoxEdgeActsLikeAWall) {
    for (const SingleCell& c : single_cells) {
        for (int subcell = 1; subcell >= 0; --subcell) {
            SCOPED_TRACE(std::string(c.name) + (subcell ? ", subcell" : ", no subcell"));
            SetUp();
            solver::setSubcell(subcell);
            liquid(c.i, c.j);
            for (const auto& w : c.walls)
                if (w[0] >= 0 && w[0] < N && w[1] >= 0 && w[1] < N) wall(w[0], w[1]);
            fd[c.i][c.j] = 3.2f;
            fd[c.air[0]][c.air[1]] = 1.0f;  // ignored off the liquid
            fp[c.air[0]][c.air[1]] = 5.0f;  // stale pressure is cleared

            // Diagonal t = 4 - 3 - 1.6 / -0.4 = 5 with the ghost rule, 1 without.
            buildPreconditioner(fA, fL, fP, N);
            const float t = subcell ? 5.0f : 1.0f;
            EXPECT_FLOAT_EQ(fP[c.i][c.j], 1.0f / std::sqrt(t));

            const float residual = solver::solve(fA, fL, fp, fd, N);
            // 1600 t p = -d.
            const float expected = -3.2f / (1600.0f * t);
            EXPECT_NEAR(fp[c.i][c.j], expected, 1e-5f * std::fabs(expected));
            EXPECT_EQ(fp[c.air[0]][c.air[1]], 0.0f);
            EXPECT_EQ(fd[c.i][c.j], -3.2f);  // the right-hand side is consumed
            EXPECT_LT(residual, 1e-6f);
            EXPECT_EQ(solver::lastIterations(), 1);
        }
    }
}

TEST_F(Pressure, FactorUsesPlainIC0AndFallsBackToTheDiagonalForAStarvedPivot) {
    solver::setSubcell(0);
    // Two liquid cells side by side in open air: t = 4 each, and the second
    // pivot loses the square of the coupling, 4 - (1/2)^2 = 3.75.
    liquid(5, 5);
    liquid(6, 5);
    buildPreconditioner(fA, fL, fP, N);
    EXPECT_FLOAT_EQ(fP[5][5], 0.5f);
    EXPECT_FLOAT_EQ(fP[6][5], 1.0f / std::sqrt(3.75f));
    EXPECT_EQ(fP[7][5], 0.0f);

    // The same pair sealed in walls: t = 1 each, and the second pivot would
    // be 1 - 1 = 0; below a quarter of t it falls back to t.
    for (int i = 4; i <= 7; ++i)
        for (int j = 4; j <= 6; ++j)
            if (fA[i][j] != FLUID) wall(i, j);
    buildPreconditioner(fA, fL, fP, N);
    EXPECT_FLOAT_EQ(fP[5][5], 1.0f);
    EXPECT_FLOAT_EQ(fP[6][5], 1.0f);
}

TEST_F(Pressure, PreconditionerInvertsTheFactorProduct) {
    // A ragged liquid patch with walls and air around: z = (F F^T)^-1 r, so
    // multiplying back by F^T and F (diagonal 1/P, couplings -P of the
    // lower-left cell) must give r again on every liquid cell.
    for (int i = 3; i < 12; ++i)
        for (int j = 2; j < 3 + i % 5 + 4; ++j) liquid(i, j);
    wall(2, 4);
    wall(7, 1);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) fd[i][j] = static_cast<float>((i * 7 + j * 3) % 11) - 5.0f;
    buildPreconditioner(fA, fL, fP, N);
    applyPreconditioner(fz, fd, fP, fA, N);
    auto fluid = [&](int i, int j) { return i >= 0 && i < N && j >= 0 && j < N && fA[i][j] == FLUID; };
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            if (!fluid(i, j)) continue;
            double y = fz[i][j] / fP[i][j];
            if (fluid(i + 1, j)) y -= fP[i][j] * fz[i + 1][j];
            if (fluid(i, j + 1)) y -= fP[i][j] * fz[i][j + 1];
            fy[i][j] = static_cast<float>(y);
        }
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            if (!fluid(i, j)) continue;
            double r = fy[i][j] / fP[i][j];
            if (fluid(i - 1, j)) r -= fP[i - 1][j] * fy[i - 1][j];
            if (fluid(i, j - 1)) r -= fP[i][j - 1] * fy[i][j - 1];
            EXPECT_NEAR(r, fd[i][j], 1e-4) << i << "," << j;
        }
}

TEST_F(Pressure, NoLiquidCellGivesZeroPressureEverywhere) {
    for (int i = 0; i < N; ++i) {
        wall(i, 0);
        for (int j = 0; j < N; ++j) {
            fd[i][j] = 1.0f + i - j;
            fp[i][j] = 3.0f;
        }
    }
    EXPECT_EQ(solver::solve(fA, fL, fp, fd, N), 0.0f);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) ASSERT_EQ(fp[i][j], 0.0f) << i << "," << j;
    EXPECT_EQ(solver::lastIterations(), 0);
}

TEST_F(Pressure, ZeroRightHandSideGivesExactlyZeroPressureWithoutNaN) {
    // A liquid pool: with d = 0 the first step would divide 0 by 0.
    for (int i = 0; i < N; ++i) wall(i, 0);
    for (int i = 1; i < 15; ++i)
        for (int j = 1; j < 9; ++j) liquid(i, j);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) fp[i][j] = 3.0f;
    EXPECT_EQ(solver::solve(fA, fL, fp, fd, N), 0.0f);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) ASSERT_EQ(fp[i][j], 0.0f) << i << "," << j;
    EXPECT_EQ(solver::lastIterations(), 0);
}

namespace {

// Divergence as the frame step computes it, on liquid cells, 0 elsewhere.
void divergence(float** out) {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            out[i][j] = A[i][j] == FLUID ? ((u[0][i + 1][j] - u[0][i][j]) + (u[1][i][j + 1] - u[1][i][j])) / 0.025f
                                         : 0.0f;
}

// Pressure of cell 1 across a face, with the ghost pressure of an outside
// cell (L >= 0) next to a liquid one.
void facePressures(float p0, float p1, float L0, float L1, float& g0, float& g1) {
    g0 = p0;
    g1 = p1;
    if (L1 * L0 < 0) {
        if (L1 >= 0) g1 = static_cast<float>(static_cast<double>(L1) / L0 * p0);
        if (L0 >= 0) g0 = static_cast<float>(static_cast<double>(L0) / L1 * p1);
    }
}

void subtractPressureGradient() {
    float g0, g1;
    for (int i = 1; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            facePressures(p[i - 1][j], p[i][j], L[i - 1][j], L[i][j], g0, g1);
            u[0][i][j] -= (g1 - g0) / 0.025f;
        }
    for (int i = 0; i < N; ++i)
        for (int j = 1; j < N; ++j) {
            facePressures(p[i][j - 1], p[i][j], L[i][j - 1], L[i][j], g0, g1);
            u[1][i][j] -= (g1 - g0) / 0.025f;
        }
}

float largestMagnitude(float** g) {
    float m = 0.0f;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) m = std::max(m, std::fabs(g[i][j]));
    return m;
}

// The scene's liquid block in a swirl with an outward push about its
// centre, `scale` times as fast: faces next to the walls and the surface
// see a strong divergence.
void swirl(float scale) {
    flip2d::init();
    const float cx = 0.1625f, cy = 0.2125f;
    for (_particle* q : particles) {
        if (q->type != FLUID) continue;
        const float rx = q->pos[0] - cx, ry = q->pos[1] - cy;
        q->vel[0] = scale * (-10.0f * ry + 4.0f * rx);
        q->vel[1] = scale * (10.0f * rx + 4.0f * ry - 0.5f);
    }
}

}  // namespace

TEST(PressureScene, ProjectionLeavesTheSwirlingLiquidBlockNearlyDivergenceFree) {
    swirl(1.0f);
    sort->sort(particles, 0);
    mapper::mapP2G(sort, particles, u, N);
    sort->markWater(A, 0.5f);
    enforce_boundary();
    divergence(d);
    int liquid_cells = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            liquid_cells += A[i][j] == FLUID;
            L[i][j] = sort->levelset(i, j, 0.5f);
            p[i][j] = 0.0f;
        }
    ASSERT_EQ(liquid_cells, 11 * 15);
    const float before = largestMagnitude(d);
    ASSERT_GT(before, 50.0f);

    solver::setSubcell(1);
    solver::solve(A, L, p, d, N);
    subtractPressureGradient();
    enforce_boundary();
    divergence(d);
    const float after = largestMagnitude(d);
    const int iterations = solver::lastIterations();
    RecordProperty("divergence_before", std::to_string(before));
    RecordProperty("divergence_after", std::to_string(after));
    RecordProperty("iterations", iterations);
    std::printf("largest divergence on liquid cells: %g before, %g after, %d iterations\n", before, after,
                iterations);
    // After the projection the divergence of a liquid cell is minus the
    // solver's residual there; the solve stops once the squared residuals sum
    // to less than 1600 x 1e-6, so none exceeds 0.04.
    EXPECT_LT(after, 0.04f);
    EXPECT_LT(after, 1e-3f * before);
    EXPECT_GT(iterations, 1);
    EXPECT_LT(iterations, 100);
}

// A swirl 1e16 times as fast, as a huge push makes it: the divergence runs
// to about 1e18 and its squares far beyond the float range. The solve must
// still give a finite pressure that removes the divergence as well as the
// ordinary solve does, relative to its size.
TEST(PressureScene, HugeDivergenceIsSolvedWithoutOverflow) {
    swirl(1e16f);
    sort->sort(particles, 0);
    mapper::mapP2G(sort, particles, u, N);
    sort->markWater(A, 0.5f);
    enforce_boundary();
    divergence(d);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            L[i][j] = sort->levelset(i, j, 0.5f);
            p[i][j] = 0.0f;
        }
    const float before = largestMagnitude(d);
    ASSERT_GT(before, 1e17f);
    ASSERT_TRUE(std::isfinite(before));

    solver::setSubcell(1);
    const float residual = solver::solve(A, L, p, d, N);
    EXPECT_TRUE(std::isfinite(residual));
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) ASSERT_TRUE(std::isfinite(p[i][j])) << i << "," << j;
    subtractPressureGradient();
    enforce_boundary();
    divergence(d);
    const float after = largestMagnitude(d);
    EXPECT_TRUE(std::isfinite(after));
    std::printf("largest divergence on liquid cells: %g before, %g after, %d iterations\n", before, after,
                solver::lastIterations());
    EXPECT_LT(after, 1e-3f * before);
}
