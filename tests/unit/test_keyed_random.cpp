// Keyed random draws: their range and spread, and that a particle's numbers
// do not depend on which other particles draw.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bins/sorter.h"
#include "sheet/corrector.h"
#include "sim/world.h"
#include "support/world_support.h"

namespace {

using brisel::DrawFor;
using brisel::keyedDraw;
using brisel::World;

// 10,000 consecutive keys (and, for the list shuffle's draws, indices) of
// several passes and purposes: every number within rand()'s range, the
// same number each time it is asked for, even and odd about equally often
// (within 6 standard deviations of 5,000) and every remainder of % 101
// about equally often (within 5 of 99), as the callers' coins and offsets
// need; a different pass or purpose gives other numbers.
TEST(KeyedDraw, CoversRandsRangeEvenlyAndRepeatsItself) {
    struct Case {
        const char* what;
        std::uint64_t pass;
        DrawFor purpose;
        bool by_index;  // the keys fixed at 0, the index running
    };
    const Case cases[] = {
        {"coins of pass 0", 0, DrawFor::collapse_round, false},
        {"coins of a late pass", 123456789, DrawFor::collapse_close, false},
        {"coincident offsets", 7, DrawFor::coincident, false},
        {"cell order, by index", 3, DrawFor::stuck_cells, true},
    };
    constexpr int keys = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int even = 0, same_as_next_pass = 0, same_as_other_purpose = 0;
        std::vector<int> remainders(101, 0);
        for (int k = 0; k < keys; ++k) {
            const std::uint64_t key = c.by_index ? 0 : static_cast<std::uint64_t>(k);
            const std::uint64_t index = c.by_index ? static_cast<std::uint64_t>(k) : 0;
            const int r = keyedDraw(c.pass, c.purpose, key, index);
            ASSERT_GE(r, 0);
            ASSERT_LE(r, 2147483647);
            ASSERT_EQ(keyedDraw(c.pass, c.purpose, key, index), r);
            even += r % 2 == 0;
            ++remainders[r % 101];
            same_as_next_pass += keyedDraw(c.pass + 1, c.purpose, key, index) == r;
            same_as_other_purpose += keyedDraw(c.pass, DrawFor::scene_jitter, key, index) == r;
        }
        EXPECT_GT(even, 5000 - 300);
        EXPECT_LT(even, 5000 + 300);
        for (int m = 0; m < 101; ++m) {
            EXPECT_GT(remainders[m], 99 - 50) << "remainder " << m;
            EXPECT_LT(remainders[m], 99 + 50) << "remainder " << m;
        }
        EXPECT_LE(same_as_next_pass, 1);
        EXPECT_LE(same_as_other_purpose, 1);
    }
}

// Two coincident liquid particles, which the correction spreads with random
// offsets, in two worlds: in one they are alone, in the other a second
// coincident pair far away comes first in the list and draws first. With
// keyed draws (every grid but the default) the watched pair moves to the
// same bits in both; with the default grid's single stream the first pair
// takes the numbers the watched one would have had, so the fixture does
// tell the two apart.
TEST(KeyedDraw, AParticlesNumbersDoNotDependOnOtherParticlesDraws) {
    brisel::test::setThreads(1);
    for (int n : {40, 64}) {
        SCOPED_TRACE("grid " + std::to_string(n));
        World alone(n), crowded(n);
        ASSERT_EQ(alone.keyed_random, n != 40);
        float moved[2][2][2];
        for (World* w : {&alone, &crowded}) {
            if (w == &crowded)
                for (std::uint64_t key : {7u, 8u}) brisel::test::addParticle(*w, 0.7f, 0.5f)->key = key;
            brisel::test::addParticle(*w, 0.3f, 0.5f)->key = 1001;
            brisel::test::addParticle(*w, 0.3f, 0.5f)->key = 1002;
            corrector::correct(*w, w->sort, w->particles, 0.006f, w->grid.half_cell(), false);
            const std::size_t first = w->particles.size() - 2;
            for (int p = 0; p < 2; ++p)
                for (int a = 0; a < 2; ++a) moved[w == &crowded][p][a] = w->particles[first + p]->pos[a];
        }
        // The offsets moved the pair apart.
        EXPECT_TRUE(moved[0][0][0] != moved[0][1][0] || moved[0][0][1] != moved[0][1][1]);
        bool same = true;
        for (int p = 0; p < 2; ++p)
            for (int a = 0; a < 2; ++a) same = same && moved[0][p][a] == moved[1][p][a];
        EXPECT_EQ(same, n != 40);
    }
}

}  // namespace
