// Substeps and the volume correction: how many substeps a speed takes, that
// a step of several substeps moves and accelerates a particle as much as one
// step does, that a pool at rest stays at rest on a fine grid, and that a
// drop on a fine grid keeps the depth its mass stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "app/settings.h"
#include "options.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "stats/stats.h"
#include "support/world_support.h"

namespace {

using brisel::World;
using namespace brisel::test;

TEST(Substeps, CountFollowsTheFastestParticle) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double speed, cfl;
        int n, substeps;
    } cases[] = {
        {0.0, 1.0, 128, 1},       // at rest
        {1.0, 0.0, 256, 1},       // no limit: one substep whatever the speed
        {1.0, 1.0, 40, 1},        // 0.24 cells a step
        {1.0, 1.0, 128, 1},       // 0.768 cells
        {2.0, 1.0, 128, 2},       // 1.536 cells
        {5.0, 1.0, 256, 8},       // 7.68 cells
        {5.0, 2.0, 256, 4},       // 3.84 cells at two cells a substep
        {5.0, 0.5, 256, 16},      // 15.36 cells at half a cell
        {1.0 / 0.006, 1.0, 64, 64},   // exactly 64 cells: 64 substeps
        {1.01 / 0.006, 1.0, 64, 64},  // a little more: the cap
        {1000.0, 1.0, 128, 64},   // a wild speed takes the cap
        {inf, 1.0, 128, 64},
        {std::nan(""), 1.0, 128, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(brisel::substepCount(c.speed, c.cfl, c.n), c.substeps)
            << "speed " << c.speed << ", cfl " << c.cfl << ", grid " << c.n;
}

TEST(Substeps, DefaultsFollowTheGrid) {
    for (const int n : {16, 40, 64, 80, 128, 256}) {
        World w(n);
        EXPECT_EQ(w.cfl, n == 40 ? 0.0 : 1.0) << n;
        EXPECT_EQ(w.volume_correction, n == 40 ? 0 : 1) << n;
    }
    // A resize takes the new grid's defaults.
    World w(40);
    w.resize(80);
    EXPECT_EQ(w.cfl, 1.0);
    EXPECT_EQ(w.volume_correction, 1);
}

// The scene's physics wins over the grid's defaults, the options over both.
TEST(Substeps, SceneAndOptionsSetTheLimitAndTheCorrection) {
    const std::string text = R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.3, 0.4]}],
        "physics": {"cfl": 0.5, "volume_correction": true}})";
    headless::Options options;
    std::string error;
    const char* plain[] = {"brisel-headless", "--grid", "40"};
    ASSERT_TRUE(headless::parseOptions(3, plain, options, error)) << error;
    World w(40);
    brisel::app::applyOptions(w, options.simulation, scene::parse(text, "physics.json", 40));
    EXPECT_EQ(w.cfl, 0.5);
    EXPECT_EQ(w.volume_correction, 1);

    headless::Options given;
    const char* args[] = {"brisel-headless", "--grid", "40", "--cfl", "2.5", "--volume-correction", "off"};
    ASSERT_TRUE(headless::parseOptions(7, args, given, error)) << error;
    EXPECT_EQ(given.simulation.cfl, 2.5);
    World v(40);
    brisel::app::applyOptions(v, given.simulation, scene::parse(text, "physics.json", 40));
    EXPECT_EQ(v.cfl, 2.5);
    EXPECT_EQ(v.volume_correction, 0);

    for (const char* bad : {"0", "-1", "nan", "inf", "1e999", "one", "", "1.5x"}) {
        headless::Options refused;
        const char* with[] = {"brisel-headless", "--cfl", bad};
        EXPECT_FALSE(headless::parseOptions(3, with, refused, error)) << bad;
        EXPECT_NE(error.find("--cfl"), std::string::npos) << error;
    }
}

// A lone liquid particle in the air: the transfer hands its own velocity to
// the faces around it and back, and no cell holds enough mass for the
// pressure solve, so a step changes its velocity by gravity and the push
// only, and moves it by its velocity over the step's 0.006 s, however many
// substeps the step takes.
TEST(Substeps, StepOfManySubstepsMovesAndAcceleratesAsOneStep) {
    struct Case {
        double cfl;
        int substeps;
    } cases[] = {{0.0, 1}, {1.0, 3}, {0.25, 12}};  // (5 + 1 + 9.8 x 0.006) x 0.48 = 2.91 cells a step
    for (const Case& c : cases) {
        World w(80);
        w.cfl = c.cfl;
        w.correction = 0;
        w.volume_correction = 1;
        _particle* q = addParticle(w, 0.5f, 0.6f);
        q->vel[0] = 5.0f;
        q->force[0] = 1.0f;  // a push of 1 unit a second, spent over the step
        w.sort->sort(w.particles, 0);
        setThreads(1);
        flip2d::display(w);
        EXPECT_EQ(w.substeps, c.substeps) << c.cfl;
        EXPECT_NEAR(q->vel[0], 6.0, 1e-4) << c.cfl;
        EXPECT_NEAR(q->vel[1], -9.8 * 0.006, 1e-4) << c.cfl;
        EXPECT_FLOAT_EQ(q->force[0], 0.0f) << c.cfl;
        // The push and gravity come in over the step, so the move is
        // between that of the old and that of the new velocity.
        EXPECT_GT(q->pos[0], 0.5 + 5.0 * 0.006 - 1e-5) << c.cfl;
        EXPECT_LT(q->pos[0], 0.5 + 6.0 * 0.006 + 1e-5) << c.cfl;
        EXPECT_LT(q->pos[1], 0.6f) << c.cfl;
        EXPECT_GT(q->pos[1], 0.6 - 9.8 * 0.006 * 0.006 - 1e-5) << c.cfl;
    }
}

double depthOverMassDepth(const World& w) {
    headless::Row row;
    headless::measure(w.particles, w.A, w.grid.n, row);
    const int n = w.grid.n;
    return row.depth / (row.mass * (0.5 / n) * (0.5 / n) / (1.0 - 2.0 / n));
}

// A pool at rest on a fine grid with the grid's defaults: nothing moves it,
// so its liquid must stay still (today below 2e-5 at every step).
TEST(Substeps, PoolAtRestStaysStillOnAFineGrid) {
    setThreads(1);
    World w(80);
    w.scene = scene::parse(R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.3]}]})", "pool.json", 80);
    flip2d::init(w);
    const double mass = liquidMass(w);
    double fastest = 0.0;
    for (int s = 1; s <= 3000; ++s) {
        flip2d::display(w);
        for (const _particle* q : w.particles)
            if (q->type == FLUID) fastest = std::max(fastest, std::hypot(double(q->vel[0]), double(q->vel[1])));
        ASSERT_LT(fastest, 1e-4) << "step " << s;
    }
    EXPECT_EQ(liquidMass(w), mass);
    EXPECT_NEAR(depthOverMassDepth(w), 1.0, 0.002);
}

// The drop on grid 80: with one move per step and no correction the pool
// stood 11-12 % below its mass's depth at steps 350 and 400 (0.881, 0.889);
// with the grid's defaults it stands within a few per cent (0.982, 1.001).
TEST(Substeps, DropKeepsItsVolumeOnAFineGrid) {
    setThreads(1);
    World w(80);
    w.scene = scene::find("drop", 80);
    flip2d::init(w);
    const double mass = liquidMass(w);
    for (int s = 1; s <= 400; ++s) {
        flip2d::display(w);
        if (s == 350 || s == 400) {
            EXPECT_NEAR(depthOverMassDepth(w), 1.0, 0.04) << "step " << s;
        }
    }
    EXPECT_EQ(liquidMass(w), mass);
}

}  // namespace
