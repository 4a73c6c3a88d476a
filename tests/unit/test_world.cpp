#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/flip2d.h"
#include "legacy/state.h"
#include "sim/world.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::World;
using namespace brisel::test;

// A strong push up and to the right through the block throws a sheet that
// seeding fills; a sideways push through the splash stretches it again, and
// the seeded particles collapse as the sheet falls back.
const std::vector<Drag> throw_drags = {
    {20, 0.15f, 0.25f, 0.04f, 0.08f},
    {21, 0.17f, 0.27f, 0.04f, 0.08f},
    {150, 0.5f, 0.15f, -0.04f, 0.06f},
};

class Worlds : public FreshWorld {};

// Steps a world through the throw and records the largest seeded count and
// whether the seeded count ever fell (a collapse).
struct ThrowRun {
    std::unique_ptr<World> world = std::make_unique<World>();
    std::size_t most_seeded = 0;
    bool collapsed = false;

    ThrowRun() { flip2d::init(*world); }
    void to(int from, int steps) {
        for (int s = from; s <= steps; ++s) {
            const std::size_t before = seededCount(*world);
            runSteps(*world, s, s, throw_drags);
            const std::size_t after = seededCount(*world);
            most_seeded = std::max(most_seeded, after);
            // More removed than seeded within the step shows a collapse.
            collapsed = collapsed || after < before;
        }
    }
};

// Two runs in one process, one after the other on records the first freed,
// agree bit for bit: nothing of a run depends on the process's history.
TEST_F(Worlds, OneThreadRunsRepeatInOneProcess) {
    setThreads(1);
    std::vector<std::uint32_t> first;
    {
        ThrowRun a;
        a.to(1, 300);
        ASSERT_GT(a.most_seeded, 0u) << "the throw should seed";
        ASSERT_TRUE(a.collapsed) << "the run should collapse seeded particles";
        first = stateBits(*a.world);
    }
    // Other allocations in between must not matter either.
    std::vector<std::unique_ptr<int[]>> clutter;
    for (int k = 1; k < 200; ++k) clutter.emplace_back(new int[k * 7]);
    ThrowRun b;
    b.to(1, 300);
    EXPECT_TRUE(stateBits(*b.world) == first);
}

// Stepped alternately, two worlds give what each gives alone: on one thread
// always, on four wherever a world alone repeats itself there.
TEST_F(Worlds, TwoWorldsSteppedAlternatelyEqualEachAlone) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        setThreads(threads);
        // Two different worlds: on one thread with and without the
        // correction; on four without the passes that draw random numbers
        // inside parallel loops (seeding's collapse, the correction), with
        // and without the repositioning of stuck particles.
        auto setUp = [threads](ThrowRun& r, int variant) {
            const bool one = threads == 1;
            r.world->splitting = one;
            r.world->correction = one ? variant : 0;
            r.world->stuck_reposition = one ? 1 : variant;
        };
        ThrowRun alone_a, alone_b;
        setUp(alone_a, 1);
        setUp(alone_b, 0);
        alone_a.to(1, 200);
        alone_b.to(1, 200);
        if (threads > 1) {
            ThrowRun again;
            setUp(again, 1);
            again.to(1, 200);
            if (stateBits(*again.world) != stateBits(*alone_a.world)) continue;  // not repeatable here
        }
        ThrowRun a, b;
        setUp(a, 1);
        setUp(b, 0);
        for (int s = 1; s <= 200; ++s) {
            a.to(s, s);
            b.to(s, s);
        }
        EXPECT_TRUE(stateBits(*a.world) == stateBits(*alone_a.world));
        EXPECT_TRUE(stateBits(*b.world) == stateBits(*alone_b.world));
        EXPECT_NE(stateBits(*a.world), stateBits(*b.world));
        RecordProperty("compared_at_" + std::to_string(threads) + "_threads", "yes");
    }
}

// Two worlds stepping at the same time on two threads share nothing.
TEST_F(Worlds, TwoWorldsOnTwoThreadsAtOnceEqualEachAlone) {
    setThreads(1);
    ThrowRun alone;
    alone.to(1, 150);
    ThrowRun a, b;
    std::thread other([&] {
        setThreads(1);
        b.to(1, 150);
    });
    a.to(1, 150);
    other.join();
    EXPECT_TRUE(stateBits(*a.world) == stateBits(*alone.world));
    EXPECT_TRUE(stateBits(*b.world) == stateBits(*alone.world));
}

// A fresh default world is what the global names show.
TEST_F(Worlds, GlobalNamesViewTheDefaultWorld) {
    World& w = brisel::defaultWorld();
    flip2d::init();
    EXPECT_EQ(&particles, &w.particles);
    EXPECT_EQ(particles.size(), 905u);
    EXPECT_EQ(A, w.A);
    splitting = 0;
    EXPECT_EQ(w.splitting, 0);
    brisel::renewDefaultWorld(64);
    EXPECT_EQ(&particles, &brisel::defaultWorld().particles);
    EXPECT_TRUE(particles.empty());
    EXPECT_EQ(splitting, 1);
    EXPECT_EQ(sort->n, 64);
    EXPECT_THROW(brisel::renewDefaultWorld(15), std::invalid_argument);
    EXPECT_THROW(World(257), std::invalid_argument);
    EXPECT_EQ(sort->n, 64);
}

// Finer grids: the same scene with proportionally more particles, exact
// mass, every original kept, liquid in the tank and out of the walls, no
// NaN, and the dam break settles.
TEST_F(Worlds, FinerGridsStaySound) {
    for (int n : {80, 128}) {
        SCOPED_TRACE(n);
        World w(n);
        flip2d::init(w);
        const std::size_t liquid = originalCount(w);
        const double mass = liquidMass(w);
        const double expected = 660.0 * (n / 40.0) * (n / 40.0);
        EXPECT_GT(static_cast<double>(liquid), 0.9 * expected);
        EXPECT_LT(static_cast<double>(liquid), 1.25 * expected);
        EXPECT_EQ(mass, static_cast<double>(liquid));
        float peak = 0.0f;
        std::vector<float> late;
        const std::vector<Drag> push = {{300, 0.2f, 0.1f, 0.03f, 0.05f}};
        for (int s = 1; s <= 1000; ++s) {
            runSteps(w, s, s, push);
            float fastest = 0.0f;
            for (const _particle* q : w.particles) {
                if (q->type != FLUID) continue;
                ASSERT_TRUE(std::isfinite(q->pos[0]) && std::isfinite(q->pos[1])) << "step " << s;
                ASSERT_TRUE(std::isfinite(q->vel[0]) && std::isfinite(q->vel[1])) << "step " << s;
                fastest = std::max(fastest, std::hypot(q->vel[0], q->vel[1]));
            }
            peak = std::max(peak, fastest);
            if (s > 900) late.push_back(fastest);
        }
        EXPECT_NEAR(liquidMass(w), mass, 1e-6 * mass);
        EXPECT_EQ(originalCount(w), liquid);
        // In the tank; in a wall cell only the few that the correction just
        // nudged there and the next step's push-out takes back.
        std::size_t in_walls = 0;
        for (const _particle* q : w.particles) {
            if (q->type != FLUID) continue;
            EXPECT_GT(q->pos[0], 0.0f);
            EXPECT_LT(q->pos[0], 1.0f);
            EXPECT_GT(q->pos[1], 0.0f);
            EXPECT_LT(q->pos[1], 1.0f);
            in_walls += w.A[w.sort->cellIndex(q->pos[0])][w.sort->cellIndex(q->pos[1])] == WALL;
        }
        EXPECT_LE(in_walls, liquid / 500) << "liquid particles in wall cells";
        RecordProperty("in_walls_" + std::to_string(n), static_cast<int>(in_walls));
        double late_mean = 0.0;
        for (float v : late) late_mean += v;
        late_mean /= late.size();
        EXPECT_LT(late_mean, 0.35 * peak) << "peak " << peak;
    }
}

}  // namespace
