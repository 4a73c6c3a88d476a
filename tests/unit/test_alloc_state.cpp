#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/alloc2d.h"
#include "legacy/state.h"
#include "sim/world.h"
#include "legacy/default_world.h"

TEST(Alloc2D, RowsHaveOneSpareElementAndANullTerminator) {
    float** a = alloc2D<float>(40);
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j <= 40; ++j) ASSERT_EQ(a[i][j], 0.0f) << i << "," << j;
    EXPECT_EQ(a[40], nullptr);
    a[39][40] = 1.0f;  // the spare element is addressable
    EXPECT_EQ(a[39][40], 1.0f);
    free2D(a);
    EXPECT_EQ(a, nullptr);
}

TEST(State, DefaultsAtProgramStart) {
    EXPECT_EQ(correction, 1);
    EXPECT_EQ(splitting, 1);
    EXPECT_EQ(stuck_reposition, 1);
    EXPECT_EQ(jittered, 0);
    EXPECT_EQ(win_x, 500);
    EXPECT_EQ(win_y, 500);
    EXPECT_EQ(mstat, 1);
}

// A world's random stream is the C library's rand(): a fresh stream is
// that of an unseeded rand() (the same as srand(1)), and after the same
// seed come the same numbers.
TEST(Random, MatchesTheCLibrarysRand) {
#ifndef __GLIBC__
    GTEST_SKIP() << "this C library's rand() is another generator";
#endif
    brisel::Random mine;
    std::srand(1);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(mine.next(), std::rand()) << "draw " << k;
    for (unsigned seed : {0u, 1u, 7u, 2024u, 4294967295u}) {
        std::srand(seed);
        mine.seed(seed);
        for (int k = 0; k < 1000; ++k) ASSERT_EQ(mine.next(), std::rand()) << "seed " << seed << ", draw " << k;
    }
}

// Records come back for reuse; hand-made ones are deleted, not kept.
TEST(ParticlePool, ReusesRecordsAndCountsTheLiveOnes) {
    brisel::ParticlePool pool;
    _particle* a = pool.create();
    _particle* b = pool.create();
    a->mass_list.push_back({1.0f, a});
    a->pos[0] = 0.5f;
    EXPECT_EQ(pool.live(), 2u);
    pool.destroy(a);
    EXPECT_EQ(pool.live(), 1u);
    _particle* c = pool.create();
    EXPECT_EQ(c, a);
    EXPECT_TRUE(c->mass_list.empty());
    EXPECT_EQ(c->pos[0], 0.0f);
    pool.destroy(new _particle());
    EXPECT_EQ(pool.live(), 2u);
    pool.destroy(b);
    pool.destroy(c);
    EXPECT_EQ(pool.live(), 0u);
}
