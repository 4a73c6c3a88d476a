#include <cmath>
#include <memory>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <gtest/gtest.h>

#include "extras/sph.h"
#include "bins/sorter.h"

namespace {

// The radius of the process's first call, which fixes the kernel
// normalisations for the rest of the run.
constexpr float first_h = 0.025f;
constexpr float step = 0.006f;

// The normalisations as they must come out for a radius h.
float kPoly(float h) { return static_cast<float>(315.0 / (std::pow(h, 9.0f) * 201.0619296)); }
float kVisco(float h) { return static_cast<float>(45.0 / (std::pow(h, 6.0f) * 3.14159265)); }
float kPress(float h) { return static_cast<float>(45.0 / (std::pow(static_cast<double>(h), 6.0) * 3.14159265)); }

// Density of a particle alone in its 3 x 3 cells: its own poly6 weight at
// distance 0, counted twice.
float loneDensity(float h) {
    const float h2 = h * h;
    const float w = kPoly(first_h) * (h2 * h2 * h2);
    return w + w;
}

// Particles owned by a fixture, binned in 40 cells, all with the normalised
// density 1 that divides the neighbour terms.
struct Scene {
    _particle* add(float x, float y, signed char type = FLUID) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x;
        q->pos[1] = y;
        q->type = type;
        q->dens = 1.0f;
        list.push_back(q);
        return q;
    }
    void solve(float h) {
        bins.sort(list, 0);
        SPH2D::solve_SPH(&bins, list, h, step);
    }
    sorter bins{40};
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
};

// The first call of the process happens here, before any test, so that
// every test, run alone or with the others, sees the same run state: rest
// densities taken, normalisations fixed by first_h. The scene has a liquid
// pair within the radius (every kernel is evaluated inside it) and a moving
// wall particle next to them.
struct FirstCall : ::testing::Environment {
    void SetUp() override {
        a = scene.add(0.5f, 0.5f);
        b = scene.add(0.51f, 0.5f);
        wall = scene.add(0.5f, 0.52f, WALL);
        wall->vel[0] = 1.0f;
        wall->vel[1] = 0.5f;
        scene.solve(first_h);
    }
    Scene scene;
    _particle *a = nullptr, *b = nullptr, *wall = nullptr;
};
FirstCall* const first = static_cast<FirstCall*>(::testing::AddGlobalTestEnvironment(new FirstCall));

class Sph : public ::testing::Test, protected Scene {};

TEST(SphFirstCall, TakesRestDensitiesOfLiquidParticlesOnly) {
    for (const _particle* q : {first->a, first->b}) {
        EXPECT_GT(q->sph_rest_dens, loneDensity(first_h));  // the partner counts
        EXPECT_EQ(q->sph_rest_dens, q->sph_dens);
        EXPECT_EQ(q->sph_press, 0.0f);  // at rest density exactly
        EXPECT_NE(q->vel[0], 0.0f);     // dragged by the moving wall
    }
    const _particle* w = first->wall;
    EXPECT_EQ(w->sph_rest_dens, 0.0f);
    EXPECT_EQ(w->sph_dens, 0.0f);
    EXPECT_EQ(w->sph_visc_force[0], 0.0f);
    EXPECT_EQ(w->vel[0], 1.0f);
    EXPECT_EQ(w->vel[1], 0.5f);
}

// Alone in its block a particle feels nothing, wherever it is: inside, in a
// corner cell, on the far edge (queried with the upper clamp n) or outside
// the square (binned into the border cell).
TEST_F(Sph, LoneParticleHasDoubleSelfWeightAndNoForce) {
    const float spots[][2] = {{0.5f, 0.5f}, {0.0125f, 0.9875f}, {1.0f, 1.0f}, {-0.1f, 0.3f}};
    for (const auto& s : spots) {
        Scene one;
        _particle* p = one.add(s[0], s[1]);
        p->vel[0] = 0.3f;
        p->vel[1] = -0.2f;
        one.solve(first_h);
        EXPECT_EQ(p->sph_dens, loneDensity(first_h)) << s[0] << ", " << s[1];
        EXPECT_EQ(p->sph_press_force[0], 0.0f);
        EXPECT_EQ(p->sph_press_force[1], 0.0f);
        EXPECT_EQ(p->sph_visc_force[0], 0.0f);
        EXPECT_EQ(p->sph_visc_force[1], 0.0f);
        EXPECT_EQ(p->vel[0], 0.3f);
        EXPECT_EQ(p->vel[1], -0.2f);
    }
}

// A particle on the far edge queries cell index n: only the last cell, not
// the one before it, although a neighbour there lies within the radius. The
// neighbour, querying its own block, does see the edge particle.
TEST_F(Sph, FarEdgeQueryReachesOnlyTheLastCell) {
    const float h = 0.05f;  // two cells, so the skipped cell matters
    _particle* edge = add(1.0f, 0.5f);
    _particle* inner = add(0.9625f, 0.5f);  // cell 38, 0.0375 away
    solve(h);
    EXPECT_EQ(edge->sph_dens, loneDensity(h));
    EXPECT_GT(inner->sph_dens, loneDensity(h));
}

// Exactly at the radius a neighbour weighs nothing in every sum; a quarter
// radius closer it pushes and drags. Positions and radius are powers of two
// apart so the distance is exactly h.
TEST_F(Sph, NeighbourAtTheRadiusContributesNothing) {
    const float h = 0.03125f;
    for (const float gap : {h, 0.75f * h}) {
        Scene pair;
        _particle* p = pair.add(0.5f, 0.5f);
        _particle* q = pair.add(0.5f + gap, 0.5f);
        q->vel[0] = 1.0f;
        pair.solve(h);
        if (gap == h) {
            EXPECT_EQ(p->sph_dens, loneDensity(h));
            EXPECT_EQ(p->sph_press_force[0], 0.0f);
            EXPECT_EQ(p->sph_visc_force[0], 0.0f);
            EXPECT_EQ(p->vel[0], 0.0f);
        } else {
            EXPECT_GT(p->sph_dens, loneDensity(h));
            EXPECT_LT(p->sph_press_force[0], 0.0f);  // pushed away from q
            // Both pressures enter, over twice the neighbour's density.
            const _Vector2 grad = SPH2D::detail::WgradPressure({-gap, 0.0f}, h);
            EXPECT_FLOAT_EQ(p->sph_press_force[0],
                            static_cast<float>(grad.x * (-(p->sph_press + q->sph_press) / 2.0)));
            EXPECT_GT(p->sph_visc_force[0], 0.0f);   // dragged along with q
        }
        EXPECT_EQ(p->sph_press_force[1], 0.0f);
    }
}

TEST_F(Sph, SeededNeighbourIsLeftOutOfThePressureForceOnly) {
    _particle result[2];
    for (const signed char gen : {0, 1}) {
        Scene pair;
        _particle* p = pair.add(0.5f, 0.5f);
        _particle* q = pair.add(0.51f, 0.5f);
        q->gen = gen;
        q->vel[0] = 1.0f;
        pair.solve(first_h);
        result[gen] = *p;
    }
    EXPECT_LT(result[0].sph_press_force[0], 0.0f);
    EXPECT_EQ(result[1].sph_press_force[0], 0.0f);
    EXPECT_EQ(result[1].sph_press_force[1], 0.0f);
    EXPECT_EQ(result[1].sph_dens, result[0].sph_dens);
    EXPECT_EQ(result[1].sph_visc_force[0], result[0].sph_visc_force[0]);
    EXPECT_GT(result[1].sph_visc_force[0], 0.0f);
}

// A wall particle pushes and drags its liquid neighbour by the same sums as
// liquid does, but none of its own fields change. The neighbour's density
// (not 1 here) divides both of its terms.
TEST_F(Sph, WallNeighbourActsButIsNeverUpdated) {
    _particle* p = add(0.5f, 0.5f);
    _particle* w = add(0.51f, 0.5f, WALL);
    w->dens = 0.8f;
    w->vel[0] = 1.0f;
    w->sph_rest_dens = 7.0f;
    w->sph_dens = 8.0f;
    w->sph_press_force[0] = 9.0f;
    w->sph_visc_force[1] = 9.0f;
    solve(first_h);

    const float r2 = (0.5f - 0.51f) * (0.5f - 0.51f);
    EXPECT_FLOAT_EQ(p->sph_dens, loneDensity(first_h) + SPH2D::detail::Wpoly6(r2, first_h));
    EXPECT_EQ(p->sph_press, static_cast<float>(p->sph_dens * 0.0002));
    const _Vector2 grad = SPH2D::detail::WgradPressure({0.5f - 0.51f, 0.0f}, first_h);
    EXPECT_FLOAT_EQ(p->sph_press_force[0], static_cast<float>(grad.x * (-p->sph_press / (2.0 * 0.8f))));
    const float lap = SPH2D::detail::Wlaplacian(static_cast<float>(std::hypot(0.5f - 0.51f, 0.0)), first_h);
    EXPECT_FLOAT_EQ(p->sph_visc_force[0], static_cast<float>(1.0 * 0.0003 / 0.8f * lap));
    EXPECT_LT(p->sph_press_force[0], 0.0f);
    EXPECT_FLOAT_EQ(p->vel[0], (p->sph_press_force[0] + p->sph_visc_force[0]) * step / p->sph_dens);

    EXPECT_EQ(w->sph_rest_dens, 7.0f);
    EXPECT_EQ(w->sph_dens, 8.0f);
    EXPECT_EQ(w->sph_press, 0.0f);
    EXPECT_EQ(w->sph_press_force[0], 9.0f);
    EXPECT_EQ(w->sph_visc_force[1], 9.0f);
    EXPECT_EQ(w->vel[0], 1.0f);
    EXPECT_EQ(w->vel[1], 0.0f);
}

// After the first call no rest density is measured again: a particle keeps
// whatever it holds (0 for one created since), and only compression above
// it gives a pressure.
TEST_F(Sph, LaterCallsKeepRestDensities) {
    const float lone = loneDensity(first_h);
    for (const float rest : {0.0f, 0.5f * lone, 10.0f * lone}) {
        Scene one;
        _particle* p = one.add(0.5f, 0.5f);
        p->sph_rest_dens = rest;
        one.solve(first_h);
        EXPECT_EQ(p->sph_rest_dens, rest);
        EXPECT_EQ(p->sph_press, static_cast<float>(std::max(0.0, (lone - rest) * 0.0002))) << rest;
    }

    // The first call's particles, compressed, keep their measured values.
    Scene again;
    _particle* a = again.add(0.0f, 0.0f);
    _particle* b = again.add(0.0f, 0.0f);
    *a = *first->a;
    *b = *first->b;
    b->pos[0] = 0.505f;
    again.solve(first_h);
    EXPECT_EQ(a->sph_rest_dens, first->a->sph_rest_dens);
    EXPECT_GT(a->sph_dens, a->sph_rest_dens);
    EXPECT_GT(a->sph_press, 0.0f);
}

// Each kernel keeps the normalisation of the first radius it saw, whatever
// radius a later evaluation passes.
TEST(SphKernels, NormalisationsStayWithTheFirstRadius) {
    const float h = 0.05f, h2 = h * h;
    EXPECT_EQ(SPH2D::detail::Wpoly6(0.0f, h), kPoly(first_h) * (h2 * h2 * h2));
    EXPECT_EQ(SPH2D::detail::Wlaplacian(0.01f, h), kVisco(first_h) * (h - 0.01f));
    const float e = h - 0.01f;
    const _Vector2 g = SPH2D::detail::WgradPressure({0.01f, 0.0f}, h);
    EXPECT_EQ(g.x, -kPress(first_h) * (e * e));
    EXPECT_EQ(g.y, 0.0f);
    EXPECT_NE(kPoly(h), kPoly(first_h));  // the check above can tell them apart
}

TEST(SphKernels, ZeroBeyondTheRadius) {
    const float h = first_h;
    EXPECT_EQ(SPH2D::detail::Wpoly6(std::nextafter(h * h, 1.0f), h), 0.0f);
    EXPECT_EQ(SPH2D::detail::Wlaplacian(std::nextafter(h, 1.0f), h), 0.0f);
    const _Vector2 g = SPH2D::detail::WgradPressure({0.02f, 0.02f}, h);
    EXPECT_EQ(g.x, 0.0f);
    EXPECT_EQ(g.y, 0.0f);
}

// Two particles on one spot have no direction between them: no pressure
// between them, and nothing becomes not-a-number.
TEST_F(Sph, CoincidentParticlesGiveFiniteForces) {
    const _Vector2 g = SPH2D::detail::WgradPressure({0.0f, 0.0f}, first_h);
    EXPECT_EQ(g.x, 0.0f);
    EXPECT_EQ(g.y, 0.0f);

    _particle* p = add(0.3f, 0.3f);
    _particle* q = add(0.3f, 0.3f);
    q->vel[1] = 1.0f;
    solve(first_h);
    for (const _particle* r : {p, q}) {
        EXPECT_EQ(r->sph_press_force[0], 0.0f);
        EXPECT_EQ(r->sph_press_force[1], 0.0f);
        EXPECT_TRUE(std::isfinite(r->sph_visc_force[1]));
        EXPECT_TRUE(std::isfinite(r->vel[0]) && std::isfinite(r->vel[1]));
    }
    EXPECT_GT(p->vel[1], 0.0f);  // still dragged by q
}

// Every particle's result depends only on the state before the call, so the
// split of the loops over threads must not show in the results.
TEST(SphThreads, ResultsDoNotDependOnTheThreadCount) {
#ifndef _OPENMP
    GTEST_SKIP() << "built without OpenMP";
#else
    auto build = [](Scene& s) {
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                const bool wall = i == 0 || j == 0;
                _particle* q = s.add(0.3f + 0.011f * i + 0.001f * j, 0.3f + 0.012f * j, wall ? WALL : FLUID);
                q->vel[0] = 0.1f * ((i * 7 + j * 3) % 5);
                q->vel[1] = -0.05f * ((i + j) % 3);
                q->gen = static_cast<signed char>((i * j) % 3 == 1);
                q->dens = 0.5f + 0.05f * ((i + 2 * j) % 7);
            }
    };
    Scene serial, parallel;
    build(serial);
    build(parallel);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    serial.solve(first_h);
    omp_set_num_threads(4);
    parallel.solve(first_h);
    omp_set_num_threads(saved);
    for (std::size_t k = 0; k < serial.list.size(); ++k) {
        const _particle &a = *serial.list[k], &b = *parallel.list[k];
        ASSERT_EQ(a.sph_dens, b.sph_dens) << k;
        ASSERT_EQ(a.sph_press_force[0], b.sph_press_force[0]) << k;
        ASSERT_EQ(a.sph_visc_force[1], b.sph_visc_force[1]) << k;
        ASSERT_EQ(a.vel[0], b.vel[0]) << k;
        ASSERT_EQ(a.vel[1], b.vel[1]) << k;
    }
    EXPECT_NE(serial.list[100]->sph_press_force[0], 0.0f);  // the scene does push
#endif
}

}  // namespace
