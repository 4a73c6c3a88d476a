#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/alloc2d.h"
#include "sim/particle.h"
#include "stats/stats.h"
#include "legacy/default_world.h"

namespace {

// A small population: two original liquid particles, one seeded one holding
// shares of both, and two wall particles. The `mass` fields deliberately lag
// behind the shares, as they do between recalculations.
class HeadlessStats : public ::testing::Test {
protected:
    void SetUp() override {
        for (int k = 0; k < 5; ++k) store.emplace_back();
        _particle& a = store[0];
        _particle& b = store[1];
        _particle& seeded = store[2];
        a.type = b.type = seeded.type = FLUID;
        a.mass_list = {{2.0f / 3.0f, &a}};
        b.mass_list = {{0.75f, &b}};
        seeded.gen = 2;
        seeded.mass_list = {{1.0f / 3.0f, &a}, {0.25f, &b}};
        a.mass = b.mass = seeded.mass = 1.0f;
        a.vel[0] = 3.0f;
        a.vel[1] = -4.0f;
        b.vel[1] = 1.0f;
        for (int k = 3; k < 5; ++k) {
            store[k].type = WALL;
            store[k].mass_list = {{1.0f, &store[k]}};
            store[k].vel[0] = 50.0f;  // a wall's interpolated grid velocity is not a liquid speed
        }
        for (_particle& q : store) population.push_back(&q);
        flags = alloc2D<char>(4);
        flags[0][0] = FLUID;
        flags[3][2] = FLUID;
        flags[1][1] = WALL;
    }

    void TearDown() override { free2D(flags); }

    std::vector<_particle> store;
    std::vector<_particle*> population;
    char** flags = nullptr;
};

TEST_F(HeadlessStats, CountsMassAndSpeedComeFromTheLiquid) {
    headless::Row row;
    row.area = 0.5;  // not measured here: must be left alone
    headless::measure(population, flags, 4, row);
    EXPECT_EQ(row.particles, 5u);
    EXPECT_EQ(row.liquid, 3);
    EXPECT_EQ(row.seeded, 1);
    EXPECT_EQ(row.wall, 2);
    // 2/3 + 3/4 + 1/3 + 1/4 = 2, from the shares, not the lagging mass fields (3).
    EXPECT_NEAR(row.mass, 2.0, 1e-6);
    EXPECT_EQ(row.fluid_cells, 2);
    EXPECT_DOUBLE_EQ(row.max_speed, 5.0);
    EXPECT_EQ(row.area, 0.5);
}

TEST_F(HeadlessStats, NotANumberSpeedShowsInTheColumn) {
    // Before a faster particle ...
    store[0].vel[0] = std::numeric_limits<float>::quiet_NaN();
    store[2].vel[0] = 10.0f;
    headless::Row row;
    headless::measure(population, flags, 4, row);
    EXPECT_TRUE(std::isnan(row.max_speed));
    // ... and after the fastest one.
    store[0].vel[0] = 10.0f;
    store[2].vel[0] = std::numeric_limits<float>::quiet_NaN();
    headless::measure(population, flags, 4, row);
    EXPECT_TRUE(std::isnan(row.max_speed));
}

TEST(HeadlessCsv, LineMatchesTheHeaderColumnByColumn) {
    headless::Row row;
    row.step = 40;
    row.particles = 912;
    row.liquid = 667;
    row.seeded = 7;
    row.wall = 245;
    row.mass = 659.99999987;
    row.fluid_cells = 171;
    row.area = 0.1234564;
    row.max_speed = 1.5;
    row.cg_iterations = 23;
    row.step_ms = 0.41251;
    row.regions = 3;
    row.area_ratio = 1.0987654321;
    row.nonfinite = 2;
    row.mass_in = 12.0;
    row.mass_out = 3.666666666;
    EXPECT_EQ(headless::csvHeader(),
              "step,particles,liquid,seeded,wall,mass,fluid_cells,area,max_speed,cg_iterations,step_ms,regions,"
              "area_ratio,nonfinite,substeps,front,depth,mass_in,mass_out");
    EXPECT_EQ(headless::csvLine(row), "40,912,667,7,245,660.000000,171,0.123456,1.500000,23,0.413,3,1.098765,2,0,0.000000,0.000000,"
                                        "12.000000,3.666667");
}

// Surface samples on a 4 x 4 grid (cell size h = 1/4): -1 inside, +1
// outside, so every crossing sits halfway along its edge. Drawn by hand:
// a 2 x 2 block of inside samples fills the middle square (h^2), half of
// each of the four squares beside it (4 x h^2 / 2) and a corner triangle
// with legs h/2 in each of the four corner squares (4 x h^2 / 8): 3.5 h^2
// = 0.21875. A single inside sample gives a triangle h^2 / 8 = 0.0078125
// in every square it is a corner of. Adding the corner sample (3, 3) makes
// square (2, 2) a saddle, drawn as one hexagon of 3/4 h^2 in place of its
// triangle: 0.21875 + 5/8 h^2 = 0.2578125, still one piece.
TEST(HeadlessSurface, AreaPiecesAndRatioOfHandDrawnSamples) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> inside;
        double mass;
        double area;
        int regions;
    } cases[] = {
        {"2 x 2 block", {{1, 1}, {2, 1}, {1, 2}, {2, 2}}, 2.0, 0.21875, 1},
        {"block joined at a saddle", {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 3}}, 2.0, 0.2578125, 1},
        {"two opposite corners", {{0, 0}, {3, 3}}, 0.5, 2 * 0.0078125, 2},
        {"two samples a sample apart", {{0, 0}, {2, 0}}, 0.5, 3 * 0.0078125, 2},
        {"no liquid", {}, 0.0, 0.0, 0},
    };
    float** SL = alloc2D<float>(4);
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) SL[i][j] = 1.0f;
        for (const auto& [i, j] : c.inside) SL[i][j] = -1.0f;
        headless::Row row;
        row.mass = c.mass;
        headless::measureSurface(SL, 4, 0.0125f, row);
        EXPECT_NEAR(row.area, c.area, 1e-7) << c.what;
        EXPECT_EQ(row.regions, c.regions) << c.what;
        // One unit of mass stands for 0.0125^2 = 1.5625e-4; no mass, no ratio.
        const double expected = c.mass > 0 ? c.area / (c.mass * 1.5625e-4) : 0.0;
        EXPECT_NEAR(row.area_ratio, expected, 1e-6 * expected) << c.what;
    }
    free2D(SL);
}

}  // namespace
