#include <cmath>
#include <memory>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <gtest/gtest.h>

#include "surface/tension.h"
#include "bins/sorter.h"

namespace {

constexpr float lo = 0.5f, hi = 1.5f;
constexpr float s1 = 2.0f, s2 = 3.0f;

// Colour weight of a particle at a distance of c cells.
double fall(double c) { return std::exp(-c); }

// Particles placed in cell units of the 40-cell grid (x = 20.75 is a
// quarter cell right of the centre of cell 20), with density 1 inside the
// window [lo, hi].
struct Scene {
    _particle* add(float cx, float cy, signed char type = FLUID) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = cx / 40.0f;
        q->pos[1] = cy / 40.0f;
        q->type = type;
        q->dens = 1.0f;
        list.push_back(q);
        return q;
    }
    void apply() {
        bins.sort(list, 0);
        tension::add_surface_tension(&bins, list, s1, lo, hi, s2);
    }
    sorter bins{40};
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
};

// A probe particle p a quarter cell right of the centre of cell (20, 20),
// five liquid particles on the centre of cell (22, 20), two cells away and
// outside p's 3 x 3 cells, and a wall particle above p with a wall normal.
// Along the probe's row the colours are, in cells 19 … 22:
//   e^-1.25, e^-0.25, e^-0.75 + 5 e^-1, 5
// and the column is symmetric about p, so the interpolated gradient is
//   x: 0.75 (c21 - c19) / 0.05 + 0.25 (c22 - c20) / 0.05 ≈ 51.5, y: 0.
struct Surface : Scene {
    Surface() {
        p = add(20.75f, 20.5f);
        for (int k = 0; k < 5; ++k) add(22.5f, 20.5f);
        wall = add(20.5f, 21.5f, WALL);
        wall->normal[0] = 0.6f;
        wall->normal[1] = 0.8f;
        wall->curvature = 9.0f;
    }
    static double gradientX() {
        const double c19 = fall(1.25), c20 = fall(0.25), c21 = fall(0.75) + 5 * fall(1.0), c22 = 5;
        return 0.75 * (c21 - c19) / 0.05 + 0.25 * (c22 - c20) / 0.05;
    }
    _particle* p;
    _particle* wall;
};

// Alone in its 3 x 3 cells the probe keeps the interpolated gradient as its
// normal, however steep, and does not move. The wall particle neither adds
// colour (the column would lose its symmetry) nor counts as a neighbour, and
// keeps its own normal while its curvature is cleared.
TEST(Tension, LoneLiquidParticleKeepsRawGradientAndStays) {
    Surface s;
    s.p->vel[0] = 0.25f;
    s.apply();
    EXPECT_NEAR(s.p->normal[0], Surface::gradientX(), 1e-3);
    EXPECT_NEAR(s.p->normal[1], 0.0, 1e-3);
    EXPECT_GT(Surface::gradientX(), 20.0);  // steep enough to count as surface
    EXPECT_EQ(s.p->curvature, 0.0f);
    EXPECT_EQ(s.p->vel[0], 0.25f);
    EXPECT_EQ(s.p->vel[1], 0.0f);

    EXPECT_EQ(s.wall->normal[0], 0.6f);
    EXPECT_EQ(s.wall->normal[1], 0.8f);
    EXPECT_EQ(s.wall->curvature, 0.0f);
    EXPECT_EQ(s.wall->vel[0], 0.0f);
}

// With a second liquid particle in its block the probe is a surface
// particle: unit normal toward the liquid, a curvature, and a push of
// s1 * curvature * s2 along the normal. Densities on the window's bounds
// count; outside it the normal and curvature are cleared and nothing moves.
TEST(Tension, DensityWindowDecidesWhoIsPushed) {
    struct Case {
        float dens;
        bool pushed;
    } cases[] = {{1.0f, true}, {lo, true}, {hi, true}, {0.49f, false}, {1.51f, false}};
    for (const Case& c : cases) {
        Surface s;
        s.add(19.2f, 20.5f);
        s.p->dens = c.dens;
        s.p->normal[0] = 3.0f;
        s.p->normal[1] = 4.0f;
        s.p->curvature = 7.0f;
        s.p->vel[0] = 0.1f;
        s.p->vel[1] = -0.1f;
        s.apply();
        const _particle& p = *s.p;
        if (c.pushed) {
            EXPECT_NEAR(std::hypot(p.normal[0], p.normal[1]), 1.0, 1e-6) << c.dens;
            EXPECT_GT(p.normal[0], 0.99f) << c.dens;
            EXPECT_TRUE(std::isfinite(p.curvature) && p.curvature != 0.0f) << c.dens;
            const float push = s1 * p.curvature * s2;
            EXPECT_FLOAT_EQ(p.vel[0], 0.1f + p.normal[0] * push) << c.dens;
            EXPECT_FLOAT_EQ(p.vel[1], -0.1f + p.normal[1] * push) << c.dens;
        } else {
            EXPECT_EQ(p.normal[0], 0.0f) << c.dens;
            EXPECT_EQ(p.normal[1], 0.0f) << c.dens;
            EXPECT_EQ(p.curvature, 0.0f) << c.dens;
            EXPECT_EQ(p.vel[0], 0.1f) << c.dens;
            EXPECT_EQ(p.vel[1], -0.1f) << c.dens;
        }
    }
}

// A second liquid particle on the probe's spot doubles the probe's colour
// and makes it a surface particle. The colours it reads, with e = exp(-x):
//   row 20, cells 19 … 22: 2 e(1.25), 2 e(0.25), 2 e(0.75) + 5 e(1), 5
//   rows 19 and 21 (alike): cell 20: 2 e(1.031), cell 21: 2 e(1.25) + 5 e(1.414)
// Curvature = -(0.75 lap(20) + 0.25 lap(21)) / |gradient|, with the
// five-point Laplacian over dx^2 = 1/1600.
TEST(Tension, SurfaceParticleCurvatureIsTheLaplacianPerUnitGradient) {
    Surface s;
    s.add(20.75f, 20.5f);
    s.apply();
    const double c19 = 2 * fall(1.25), c20 = 2 * fall(0.25), c21 = 2 * fall(0.75) + 5 * fall(1.0), c22 = 5;
    const double side20 = 2 * fall(std::hypot(0.25, 1.0));
    const double side21 = 2 * fall(1.25) + 5 * fall(std::sqrt(2.0));
    const double lap20 = (c21 + c19 + 2 * side20 - 4 * c20) * 1600;
    const double lap21 = (c22 + c20 + 2 * side21 - 4 * c21) * 1600;
    const double g = 0.75 * (c21 - c19) / 0.05 + 0.25 * (c22 - c20) / 0.05;
    const double kappa = -(0.75 * lap20 + 0.25 * lap21) / g;
    EXPECT_NEAR(s.p->curvature, kappa, 1e-4 * std::fabs(kappa));
    EXPECT_NEAR(s.p->normal[0], 1.0, 1e-6);
    EXPECT_NEAR(s.p->vel[0], s1 * kappa * s2, 1e-4 * std::fabs(s1 * kappa * s2));
}

// Two liquid particles alone: the probe p has a neighbour but the colour
// gradient at it stays below the surface threshold, so the raw gradient
// stays as its normal and it does not move. Along the row, in cells 19 … 22,
// the colours are e^-1.25 + e^-0.3, e^-0.25 + e^-1.3, e^-0.75, 0. A first
// call on a steeper scene shows the kept grids are rewritten, not reused.
TEST(Tension, GentleGradientLeavesNormalRawAndVelocityAlone) {
    Surface steep;
    steep.apply();

    Scene s;
    _particle* p = s.add(20.75f, 20.5f);
    s.add(19.2f, 20.5f);
    p->vel[1] = 0.5f;
    s.apply();
    const double c19 = fall(1.25) + fall(0.3), c20 = fall(0.25) + fall(1.3), c21 = fall(0.75), c22 = 0;
    const double gx = 0.75 * (c21 - c19) / 0.05 + 0.25 * (c22 - c20) / 0.05;
    EXPECT_NEAR(p->normal[0], gx, 1e-3);
    EXPECT_NEAR(p->normal[1], 0.0, 1e-3);
    EXPECT_LT(std::fabs(gx), 20.0);
    EXPECT_GT(std::fabs(gx), 1.0);
    EXPECT_EQ(p->curvature, 0.0f);
    EXPECT_EQ(p->vel[0], 0.0f);
    EXPECT_EQ(p->vel[1], 0.5f);
}

// Every particle's result depends only on the grids of this call, so the
// split of the loops over threads must not show in the results.
TEST(Tension, ResultsDoNotDependOnTheThreadCount) {
#ifndef _OPENMP
    GTEST_SKIP() << "built without OpenMP";
#else
    auto build = [](Scene& s) {
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j) {
                const bool wall = j == 0;
                _particle* q = s.add(10.2f + 0.5f * i + 0.03f * j, 10.2f + 0.5f * j, wall ? WALL : FLUID);
                q->dens = 0.4f + 0.1f * ((i * 5 + j) % 9);
            }
    };
    Scene serial, parallel;
    build(serial);
    build(parallel);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    serial.apply();
    omp_set_num_threads(4);
    parallel.apply();
    omp_set_num_threads(saved);
    int pushed = 0;
    for (std::size_t k = 0; k < serial.list.size(); ++k) {
        const _particle &a = *serial.list[k], &b = *parallel.list[k];
        ASSERT_EQ(a.normal[0], b.normal[0]) << k;
        ASSERT_EQ(a.normal[1], b.normal[1]) << k;
        ASSERT_EQ(a.curvature, b.curvature) << k;
        ASSERT_EQ(a.vel[0], b.vel[0]) << k;
        ASSERT_EQ(a.vel[1], b.vel[1]) << k;
        pushed += a.curvature != 0.0f;
    }
    EXPECT_GT(pushed, 0);  // the blob has a surface
#endif
}

}  // namespace
