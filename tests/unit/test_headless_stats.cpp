#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/alloc2d.h"
#include "core/particle.h"
#include "stats.h"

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

    void TearDown() override {
        for (int i = 0; i < 4; ++i) delete[] flags[i];
        delete[] flags;
    }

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
    EXPECT_EQ(headless::csvHeader(),
              "step,particles,liquid,seeded,wall,mass,fluid_cells,area,max_speed,cg_iterations,step_ms");
    EXPECT_EQ(headless::csvLine(row), "40,912,667,7,245,660.000000,171,0.123456,1.500000,23,0.413");
}

}  // namespace
