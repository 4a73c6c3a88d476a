// The cell masses of the density target: on a team, the shares that the
// forces' loop files give every cell the sums one thread's walk over the
// list gives, to the bit, with the wall cells of the flags as they are when
// the masses are added up (the cells are classified after the filing).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bins/sorter.h"
#include "parallel/parallel.h"
#include "pressure/volume.h"
#include "sim/alloc2d.h"
#include "sim/particle.h"
#include "sim/world.h"
#include "support/world_support.h"

namespace {

using brisel::test::setThreads;

bool sameBits(float** a, float** b, int n) {
    for (int i = 0; i < n; ++i)
        if (std::memcmp(a[i], b[i], sizeof(float) * static_cast<std::size_t>(n)) != 0) return false;
    return true;
}

}  // namespace

TEST(VolumeShares, FiledSharesSumAsOneThreadsWalk) {
#ifndef _OPENMP
    GTEST_SKIP() << "built without OpenMP: a step never has a team to file shares on";
#endif
    const int n = 128;
    brisel::World w(n);
    w.volume_correction = true;
    // Liquid over most of the box and just outside it (clamped into the
    // border cells), walls among it, masses that do not round alike.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> x(-0.02f, 1.02f), y(-0.02f, 0.7f), mass(0.5f, 1.5f);
    std::vector<std::unique_ptr<_particle>> owned;
    for (int k = 0; k < 12000; ++k) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x(random);
        q->pos[1] = y(random);
        q->type = k % 13 == 0 ? WALL : FLUID;
        q->mass = mass(random);
        w.particles.push_back(q);
    }
    w.sort->sort(w.particles, 0);
    // Wall cells along the box and scattered inside; the filing is made
    // while the flags still say otherwise.
    const auto classify = [&](bool walls) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                w.A[i][j] = walls && (i == 0 || j == 0 || i == n - 1 || (i * 31 + j * 17) % 11 == 0) ? WALL : FLUID;
    };
    classify(true);
    float** walk = alloc2D<float>(n);
    float** filed = alloc2D<float>(n);
    float** chunked = alloc2D<float>(n);
    setThreads(1);
    volume::cellMass(w, walk);
    setThreads(4);
    int chunks = 0;
    brisel::with_step_team(static_cast<int>(w.particles.size()), brisel::walk_grain, [&] {
        classify(false);
        volume::SharesFiling* filing = volume::beginShares(w);
        ASSERT_NE(filing, nullptr);
        chunks = filing->chunks;
        brisel::parallel_for(filing->chunks, [&](int chunk) {
            for (int k = filing->begin(chunk); k < filing->end(chunk); ++k) volume::fileShares(*filing, chunk, w.particles[k]);
        }, 1);
        classify(true);
        volume::cellMass(w, filed);
        volume::cellMass(w, chunked);  // nothing filed for it: its own passes
    });
    setThreads(1);
    EXPECT_GT(chunks, 1);
    EXPECT_TRUE(sameBits(walk, filed, n));
    EXPECT_TRUE(sameBits(walk, chunked, n));
    // Without the density target nothing is filed.
    w.volume_correction = false;
    setThreads(4);
    brisel::with_step_team(static_cast<int>(w.particles.size()), brisel::walk_grain,
                           [&] { EXPECT_EQ(volume::beginShares(w), nullptr); });
    setThreads(1);
    free2D(walk);
    free2D(filed);
    free2D(chunked);
    w.particles.clear();
}
