// The scene's physics (gravity, step, FLIP share, viscosity, surface
// tension), sources, drains and moving obstacles, run in whole steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/sources.h"
#include "sim/world.h"
#include "sheet/shares.h"
#include "transfer/obstacles.h"
#include "support/world_support.h"

namespace {

using brisel::World;
using namespace brisel::test;

// A world of n cells set up with the scene in `json`, on one thread.
void setUp(World& w, const std::string& json) {
    setThreads(1);
    w.scene = scene::parse(json, "test.json", w.grid.n);
    brisel::applySceneSwitches(w);
    flip2d::init(w);
}

std::size_t liquidCount(const World& w) {
    return static_cast<std::size_t>(
        std::count_if(w.particles.begin(), w.particles.end(), [](const _particle* q) { return q->type == FLUID; }));
}

double meanOf(const World& w, int axis) {
    double sum = 0.0;
    int count = 0;
    for (const _particle* q : w.particles)
        if (q->type == FLUID) {
            sum += q->pos[axis];
            ++count;
        }
    return count > 0 ? sum / count : 0.0;
}

double kineticEnergy(const World& w) {
    double e = 0.0;
    for (const _particle* q : w.particles)
        if (q->type == FLUID) e += 0.5 * (q->vel[0] * q->vel[0] + q->vel[1] * q->vel[1]);
    return e;
}

// The liquid's books: what is in the tank is what the scene had, plus
// what came in, less what went out, exactly.
void expectBooksBalance(const World& w, double scene_mass, const std::string& when) {
    EXPECT_EQ(liquidMass(w), scene_mass + w.mass_in - brisel::massOut(w)) << when;
}

TEST(Physics, SidewaysGravitySendsTheLiquidToTheSideWall) {
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0.3, 0], "max": [0.6, 0.3]}],
                 "physics": {"gravity": [9.8, 0]}})");
    runSteps(w, 1, 400);
    EXPECT_GT(meanOf(w, 0), 0.8);
    // The liquid lies against the right wall, not on the floor.
    double lowest_x = 1.0;
    for (const _particle* q : w.particles)
        if (q->type == FLUID) lowest_x = std::min(lowest_x, static_cast<double>(q->pos[0]));
    EXPECT_GT(lowest_x, 0.5);
}

TEST(Physics, PicDampsASloshFasterThanFlip) {
    const std::string slosh = R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.25],
                                              "velocity": [0.5, 0]}], "physics": {"flip": FLIP}})";
    double energy[2];
    for (int k = 0; k < 2; ++k) {
        World w(40);
        std::string scene = slosh;
        scene.replace(scene.find("FLIP"), 4, k == 0 ? "0" : "1");
        setUp(w, scene);
        EXPECT_EQ(w.flip, k == 0 ? 0.0 : 1.0);
        runSteps(w, 1, 200);
        energy[k] = 0.0;
        for (int s = 201; s <= 300; ++s) {
            runSteps(w, s, s);
            energy[k] += kineticEnergy(w) / 100;
        }
    }
    EXPECT_LT(energy[0], 0.75 * energy[1]) << "flip 0: " << energy[0] << ", flip 1: " << energy[1];
}

TEST(Physics, TheStepSetsTheTimeOfAStep) {
    // A lone particle falling freely for ten steps of 0.003 s falls as far
    // as gravity takes it in 0.03 s, with the walls well away.
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "disc", "centre": [0.5, 0.7], "radius": 0.01}],
                 "physics": {"step": 0.003}, "switches": {"correction": false}})");
    ASSERT_EQ(liquidCount(w), 4u);
    const double before = meanOf(w, 1);
    runSteps(w, 1, 10);
    // Symplectic Euler: each step adds g dt to the speed, then moves.
    const double fallen = 9.8 * 0.003 * 0.003 * (10 * 11 / 2.0);
    EXPECT_NEAR(before - meanOf(w, 1), fallen, 0.1 * fallen);
}

TEST(Physics, AViscousBlockSlumpsSlowerThanAnInviscidOne) {
    double front[2];
    for (int k = 0; k < 2; ++k) {
        World w(40);
        setUp(w, std::string(R"({"liquid": [{"shape": "box", "min": [0.3, 0], "max": [0.6, 0.45]}],
                                  "physics": {"viscosity": )") + (k == 0 ? "0" : "0.5") + "}}");
        runSteps(w, 1, 60);
        front[k] = 0.0;
        for (const _particle* q : w.particles)
            if (q->type == FLUID) front[k] = std::max(front[k], static_cast<double>(q->pos[0]));
        EXPECT_EQ(liquidMass(w), 816.0);
    }
    EXPECT_GT(front[0], 0.9);  // the inviscid surge has reached the wall
    EXPECT_LT(front[1], 0.75);
}

TEST(Physics, AVeryViscousLiquidStaysStable) {
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0.3, 0], "max": [0.6, 0.45], "velocity": [2, 1]}],
                 "physics": {"viscosity": 1000}})");
    runSteps(w, 1, 50);
    for (const _particle* q : w.particles) {
        ASSERT_TRUE(std::isfinite(q->vel[0]) && std::isfinite(q->vel[1]));
        ASSERT_LT(std::hypot(q->vel[0], q->vel[1]), 3.0f);
    }
}

// The share of the liquid's particles farther from its centroid than the
// radius of a disc of its area (its particles times the lattice cell): a
// square leaves its corners out there, a round drop almost nothing.
double outsideTheDisc(const World& w) {
    const double cx = meanOf(w, 0), cy = meanOf(w, 1);
    const double spacing = 0.5 / w.grid.n;
    const double radius = std::sqrt(liquidCount(w) * spacing * spacing / std::acos(-1.0));
    int outside = 0;
    for (const _particle* q : w.particles)
        if (q->type == FLUID && std::hypot(q->pos[0] - cx, q->pos[1] - cy) > radius) ++outside;
    return static_cast<double>(outside) / liquidCount(w);
}

TEST(Physics, SurfaceTensionRoundsASquareDrop) {
    double measure[2];
    for (int k = 0; k < 2; ++k) {
        World w(40);
        setUp(w, std::string(R"({"liquid": [{"shape": "box", "min": [0.35, 0.35], "max": [0.65, 0.65]}],
                                  "physics": {"gravity": [0, 0], "surface_tension": )") +
                     (k == 0 ? "0" : "0.002") + "}}");
        EXPECT_GT(outsideTheDisc(w), 0.08);
        runSteps(w, 1, 300);
        measure[k] = outsideTheDisc(w);
        EXPECT_EQ(liquidMass(w), 576.0);
    }
    EXPECT_LT(measure[1], 0.5 * measure[0]) << "without: " << measure[0] << ", with: " << measure[1];
}

TEST(Sources, ASourceAddsTheParticlesItPromisesAndTheBooksBalance) {
    // The source's lattice points are those a liquid region of its shape
    // would hold; with nothing near, it fills every one at its start.
    const std::string source = R"({"shape": "box", "min": [0.4, 0.6], "max": [0.6, 0.7], "velocity": [0, -1])";
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.1]}],
                 "sources": [)" + source + R"(, "start": 0.03, "stop": 0.3}]})");
    const scene::Description as_liquid =
        scene::parse(R"({"liquid": [)" + source + "}]}", "promise.json", 40);
    const double promised = static_cast<double>(scene::layout(as_liquid, 40).liquid.size());
    ASSERT_EQ(promised, 16.0 * 8.0);  // 8 x 4 cells of 2 x 2
    const double scene_mass = liquidMass(w);
    // Before its start (t = 0.03 s, step 5) nothing comes in.
    runSteps(w, 1, 5);
    EXPECT_EQ(w.mass_in, 0.0);
    runSteps(w, 6, 6);
    EXPECT_EQ(w.mass_in, promised);
    EXPECT_EQ(liquidCount(w), static_cast<std::size_t>(scene_mass + promised));
    for (int s = 7; s <= 100; ++s) {
        runSteps(w, s, s);
        expectBooksBalance(w, scene_mass, "step " + std::to_string(s));
    }
    // The new particles are originals of their own mass.
    for (const _particle* q : w.particles)
        if (q->type == FLUID && q->gen == 0) {
            ASSERT_EQ(q->mass_list.size(), 1u);
            EXPECT_EQ(q->mass_list[0].origin, q);
        }
    // After its stop (0.3 s, step 50) it adds nothing more.
    const double in = w.mass_in;
    EXPECT_GT(in, 2 * promised);
    runSteps(w, 101, 150);
    EXPECT_EQ(w.mass_in, in);
}

TEST(Sources, ADrainEmptiesTheTankAndEveryShareIsCounted) {
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.5, 0.3]}],
                 "drains": [{"shape": "box", "min": [0, 0], "max": [1, 0.1]}]})");
    const double scene_mass = liquidMass(w);
    int s = 0;
    while (liquidCount(w) > 0 && s < 3000) {
        ++s;
        runSteps(w, s, s);
        expectBooksBalance(w, scene_mass, "step " + std::to_string(s));
    }
    EXPECT_EQ(liquidCount(w), 0u);
    EXPECT_EQ(brisel::massOut(w), scene_mass);
    // With nothing left in the tank, every share has come home and the
    // drained originals' records go at the next step.
    runSteps(w, s + 1, s + 1);
    EXPECT_TRUE(w.drained.empty());
    EXPECT_EQ(w.mass_out, scene_mass);
}

TEST(Sources, SharesOfADrainedOriginalLeaveWhenTheyComeHome) {
    // An original at the drain with a third of its mass lent to a seeded
    // particle away from it: the original leaves with its two thirds and
    // stays a record; when the seeded particle is removed and gives its
    // share back, that third leaves too.
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0.5, 0.5], "max": [0.55, 0.55]}],
                 "drains": [{"shape": "box", "min": [0.1, 0.1], "max": [0.2, 0.2]}]})");
    _particle* original = addParticle(w, 0.15f, 0.15f);
    _particle* seeded = addParticle(w, 0.7f, 0.7f);
    const float kept = sheet::keptShare(1.0f);
    original->mass_list[0].m = kept;
    seeded->gen = 1;
    seeded->mass_list.assign(1, _mass{1.0f - kept, original});
    const double before = liquidMass(w);
    sources::drainAndFill(w);
    ASSERT_EQ(w.drained.size(), 1u);
    EXPECT_EQ(w.drained[0].record, original);
    EXPECT_EQ(w.mass_out, static_cast<double>(kept));
    EXPECT_EQ(liquidMass(w), before - kept);
    seeded->remove = 1;
    sheet::removeMarkedSeeded(w.pool, w.particles);
    EXPECT_EQ(liquidMass(w), before - 1.0);
    EXPECT_EQ(brisel::massOut(w), 1.0);
    sources::drainAndFill(w);
    EXPECT_TRUE(w.drained.empty());
    EXPECT_EQ(w.mass_out, 1.0);
}

// Whether any liquid particle lies inside an obstacle.
std::string liquidInside(const World& w) {
    double normal[2];
    for (const _particle* q : w.particles)
        if (q->type == FLUID)
            for (int k = 0; k < static_cast<int>(w.obstacles.size()); ++k)
                if (obstacles::distance(w, k, q->pos[0], q->pos[1], normal) < 0.0)
                    return "liquid at (" + std::to_string(q->pos[0]) + ", " + std::to_string(q->pos[1]) + ")";
    return "";
}

TEST(Obstacles, NoLiquidStaysInsideAMovingObstacle) {
    for (int grid : {40, 80}) {
        World w(grid);
        setUp(w, R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.3]}],
                     "obstacles": [{"shape": "box", "min": [0.17, 0.2], "max": [0.23, 0.5],
                                    "path": [[0, 0.2, 0.45], [0.3, 0.2, 0.25], [0.8, 0.6, 0.25], [1.2, 0.3, 0.3]]},
                                   {"shape": "disc", "centre": [0.8, 0.5], "radius": 0.06,
                                    "velocity": [0, -1]}]})");
        const double scene_mass = liquidMass(w);
        for (int s = 1; s <= 220; ++s) {
            runSteps(w, s, s);
            const std::string inside = liquidInside(w);
            ASSERT_EQ(inside, "") << "grid " << grid << ", step " << s;
            ASSERT_EQ(liquidMass(w), scene_mass);
        }
        // The disc came down at 1 a second and stopped on the floor.
        EXPECT_NEAR(w.obstacles[1].pos[1], 0.06, 1e-9);
        EXPECT_NEAR(w.obstacles[0].pos[0], 0.3, 1e-9);
    }
}

TEST(Obstacles, AnObstacleMovingThroughAStillPoolPushesTheLiquidAhead) {
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.3]}],
                 "obstacles": [{"shape": "disc", "centre": [0.15, 0.15], "radius": 0.06,
                                "path": [[0.6, 0.15, 0.15], [1.475, 0.85, 0.15]]}]})");
    const double scene_mass = liquidMass(w);
    runSteps(w, 1, 100);  // the pool settles around the obstacle at rest
    EXPECT_EQ(w.obstacles[0].pos[0], 0.15);
    // Then it moves at 0.8 a second: the liquid just ahead of it moves
    // with it, the liquid far ahead hardly.
    for (int s = 101; s <= 140; ++s) {
        runSteps(w, s, s);
        ASSERT_EQ(liquidMass(w), scene_mass);
    }
    EXPECT_NEAR(w.obstacles[0].vel[0], 0.8, 1e-9);
    double ahead = 0.0, behind = 0.0;
    int n_ahead = 0, n_behind = 0;
    const double x = w.obstacles[0].pos[0], y = w.obstacles[0].pos[1];
    for (const _particle* q : w.particles) {
        if (q->type != FLUID || std::fabs(q->pos[1] - y) > 0.06) continue;
        if (q->pos[0] > x + 0.06 && q->pos[0] < x + 0.12) {
            ahead += q->vel[0];
            ++n_ahead;
        }
        if (q->pos[0] > x + 0.3) {
            behind += q->vel[0];
            ++n_behind;
        }
    }
    ASSERT_GT(n_ahead, 0);
    ASSERT_GT(n_behind, 0);
    EXPECT_GT(ahead / n_ahead, 0.2 * 0.8);
    EXPECT_GT(ahead / n_ahead, 1.5 * std::fabs(behind / n_behind));
    EXPECT_EQ(liquidMass(w), scene_mass);
    EXPECT_EQ(liquidInside(w), "");
}

TEST(Obstacles, AGrabbedObstacleFollowsTheDragAndStaysWhereLeft) {
    World w(40);
    setUp(w, R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.2]}]})");
    ASSERT_TRUE(w.obstacles.empty());
    // Without obstacles, a grab makes a disc under the cursor.
    ASSERT_TRUE(obstacles::grab(w, 0.5, 0.5));
    ASSERT_EQ(w.obstacles.size(), 1u);
    EXPECT_EQ(w.obstacles[0].shape.radius, 0.05);
    for (int s = 1; s <= 20; ++s) {
        obstacles::drag(w, 0.5 + 0.01 * s, 0.5 - 0.015 * s);
        runSteps(w, s, s);
    }
    EXPECT_NEAR(w.obstacles[0].pos[0], 0.7, 1e-9);
    EXPECT_NEAR(w.obstacles[0].pos[1], 0.2, 1e-9);
    obstacles::release(w);
    runSteps(w, 21, 40);
    EXPECT_NEAR(w.obstacles[0].pos[0], 0.7, 1e-9);
    EXPECT_EQ(liquidInside(w), "");
    // A grab beside the obstacle in a scene that has one takes nothing.
    EXPECT_FALSE(obstacles::grab(w, 0.2, 0.8));
}

}  // namespace
