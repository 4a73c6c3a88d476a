// Binning and classifying a large population on several threads gives
// exactly what one thread gives: every bin holds its particles in list
// order, and every cell gets the same flag.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/alloc2d.h"
#include "core/particle.h"
#include "grid/sorter.h"
#include "support/world_support.h"

namespace {

using brisel::test::setThreads;

struct Binned {
    std::vector<std::vector<const _particle*>> bins;
    std::vector<char> flags;
};

Binned binAndMark(const std::vector<_particle*>& list, int n, int mode, int threads) {
    setThreads(threads);
    sorter bins(n);
    // A stale filling first: a sort must start every bin afresh.
    bins.sort(std::vector<_particle*>(list.begin(), list.begin() + 100), 1 - mode);
    bins.sort(list, mode);
    char** A = alloc2D<char>(n);
    bins.markWater(A, 0.5f);
    Binned out;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            out.bins.emplace_back(bins.cells[i][j].begin(), bins.cells[i][j].end());
            out.flags.push_back(A[i][j]);
        }
    free2D(A);
    setThreads(1);
    return out;
}

}  // namespace

TEST(ParallelBins, ManyThreadsFileAndClassifyAsOneDoes) {
    // 40,000 particles crowded into the lower half, some walls, some
    // outside the box (clamped into the border bins).
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(-0.05f, 1.05f), y(-0.05f, 0.5f);
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
    for (int k = 0; k < 40000; ++k) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x(random);
        q->pos[1] = y(random);
        q->avg_pos[0] = 1.0f - q->pos[0];
        q->avg_pos[1] = 1.0f - q->pos[1];
        q->type = k % 17 == 0 ? WALL : FLUID;
        q->mass = 1.0f;
        list.push_back(q);
    }
    for (int n : {40, 128, 256})
        for (int mode : {0, 1}) {
            SCOPED_TRACE("grid " + std::to_string(n) + ", mode " + std::to_string(mode));
            const Binned one = binAndMark(list, n, mode, 1);
            for (int threads : {3, 8}) {
                const Binned many = binAndMark(list, n, mode, threads);
                EXPECT_TRUE(one.bins == many.bins) << threads << " threads";
                EXPECT_TRUE(one.flags == many.flags) << threads << " threads";
            }
            std::size_t filed = 0;
            for (const auto& bin : one.bins) filed += bin.size();
            EXPECT_EQ(filed, list.size());
        }
}
