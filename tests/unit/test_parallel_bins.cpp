// Binning and classifying a large population on several threads gives
// exactly what one thread gives: every bin holds its particles in list
// order, and every cell gets the same flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/alloc2d.h"
#include "parallel/parallel.h"
#include "sim/particle.h"
#include "bins/sorter.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::test::setThreads;

struct Binned {
    std::vector<std::vector<const _particle*>> bins;
    std::vector<char> flags;
};

Binned binAndMark(const std::vector<_particle*>& list, int n, int mode, int threads) {
    setThreads(threads);
    sorter bins(n);
    // A stale filling first: a sort must start every bin afresh. Then the
    // whole list by the other coordinates, whose liquid lies elsewhere, so
    // the last sort's bands are cut by a binning unlike its own.
    bins.sort(std::vector<_particle*>(list.begin(), list.begin() + 100), 1 - mode);
    bins.sort(list, 1 - mode);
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

// A loop over the list that files each particle itself (sorter::Filing,
// as the move does before the push out of the walls) leaves the bins, the
// walls' key and the columns' weights that sort(list, 0) leaves, on one
// thread (nothing to file: the loop's caller sorts) and on several, and
// after bins of smoothed positions as after bins by position.
TEST(ParallelBins, ALoopsOwnFilingBinsAsTheSortDoes) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> x(-0.05f, 1.05f), y(-0.05f, 0.6f);
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
    for (int k = 0; k < 30000; ++k) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x(random);
        q->pos[1] = y(random);
        q->avg_pos[0] = 1.0f - q->pos[0];
        q->avg_pos[1] = q->pos[1];
        q->type = k % 11 == 0 ? WALL : FLUID;
        q->normal[0] = static_cast<float>(k % 3);
        list.push_back(q);
    }
    const int n = 128;
    auto contents = [n](const sorter& bins) {
        std::vector<std::vector<const _particle*>> out;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) out.emplace_back(bins.cells[i][j].begin(), bins.cells[i][j].end());
        return out;
    };
    for (int threads : {1, 2, 3, 8})
        for (int before : {0, 1}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, bins of mode " << before << " before");
            setThreads(threads);
            sorter sorted(n), filed(n);
            sorted.sort(list, before);
            filed.sort(list, before);
            // The push-out's sort, which takes the walls' key.
            sorted.sort(list, 0, true);
            sorter::Filing filing;
            const int chunks = filed.beginFiling(filing, static_cast<int>(list.size()));
#ifdef _OPENMP
            // Several threads must take the filing path, or it goes untested.
            if (threads > 1) {
                EXPECT_GT(chunks, 1);
            }
#endif
            if (chunks == 1) {
                filed.sort(list, 0, true);
            } else {
                EXPECT_GT(threads, 1);
                brisel::parallel_for(chunks, [&](int chunk) {
                    for (int k = filing.begin(chunk); k < filing.end(chunk); ++k) filed.file(filing, chunk, k, list[k]);
                }, 1);
                filed.sortFiled(list, filing);
            }
            EXPECT_TRUE(contents(sorted) == contents(filed));
            ASSERT_TRUE(filed.wallKey().valid);
            EXPECT_TRUE(sorted.wallKey() == filed.wallKey());
            // The next binning's bands are cut by the same weights.
            std::vector<int> sorted_starts, filed_starts;
            sorted.bandStarts(5, sorted_starts);
            filed.bandStarts(5, filed_starts);
            EXPECT_EQ(sorted_starts, filed_starts);
        }
    setThreads(1);
}

// Bands of columns for the threads hold about equal shares of the
// particles' weight (a liquid particle two, a wall particle one): a band
// ends at the first column that brings it to its share, so it holds at most
// its share and one column more; every band has a column, and without
// threads to share them out the bands are of equal width.
TEST(ParallelBins, BandsShareOutTheParticlesByWeight) {
    std::mt19937 random(11);
    // Most of the liquid in the left fifth, a little everywhere, and a wall
    // of particles along the left side.
    std::uniform_real_distribution<float> left(0.0f, 0.2f), anywhere(0.0f, 1.0f);
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
    auto add = [&](float x, float y, signed char type) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x;
        q->pos[1] = y;
        q->type = type;
        list.push_back(q);
    };
    for (int k = 0; k < 30000; ++k) add(left(random), anywhere(random), FLUID);
    for (int k = 0; k < 3000; ++k) add(anywhere(random), anywhere(random), FLUID);
    for (int k = 0; k < 3000; ++k) add(0.001f, anywhere(random), WALL);
    const int n = 128;
    sorter bins(n);
    // A liquid particle weighs twice a wall particle.
    std::vector<int> column_weight(n, 0);
    for (const _particle* q : list) column_weight[bins.cellIndex(q->pos[0])] += q->type == FLUID ? 2 : 1;
    int widest = 0, total = 0;
    for (int c : column_weight) {
        widest = std::max(widest, c);
        total += c;
    }
    for (int threads : {1, 8}) {
        setThreads(threads);
        bins.sort(list, 0);
        bins.sort(list, 0);  // cut by the weights of the binning before
        for (int bands : {1, 2, 7, 8, 200}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << bands << " bands");
            std::vector<int> starts;
            bins.bandStarts(bands, starts);
            const int made = std::min(bands, n);
            ASSERT_EQ(starts.size(), static_cast<std::size_t>(made) + 1);
            EXPECT_EQ(starts.front(), 0);
            EXPECT_EQ(starts.back(), n);
            for (int b = 0; b < made; ++b) EXPECT_LT(starts[b], starts[b + 1]) << "band " << b;
            // One thread for the bands (one asked for, or a build without
            // threads): equal widths.
            if (brisel::parallel_threads(made, 1) == 1 || made == n) {
                for (int b = 0; b <= made; ++b) EXPECT_EQ(starts[b], b * n / made) << "band " << b;
                continue;
            }
            for (int b = 0; b < made; ++b) {
                int held = 0;
                for (int c = starts[b]; c < starts[b + 1]; ++c) held += column_weight[c];
                EXPECT_LE(held, total / made + widest) << "band " << b;
            }
        }
    }
    setThreads(1);
}

// The key of the walls that a sort by position takes (the push out of the
// walls keeps its copy of them while the key stays): the same on any number
// of threads, blind to the liquid, and changed by anything that changes the
// copy (a wall's position or normal, the walls' order, their number), while
// a sort by smoothed positions, or one not asked for the key, gives no key
// at all.
TEST(ParallelBins, TheWallKeyChangesWithTheWallsAlone) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> x(0.0f, 1.0f);
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list, walls;
    for (int k = 0; k < 20000; ++k) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x(random);
        q->pos[1] = x(random);
        q->type = k % 13 == 0 ? WALL : FLUID;
        if (q->type == WALL) {
            q->normal[1] = 1.0f;
            walls.push_back(q);
        }
        list.push_back(q);
    }
    auto keyOn = [&](int threads, int mode = 0, bool key_walls = true) {
        setThreads(threads);
        sorter bins(128);
        bins.sort(list, mode, key_walls);
        setThreads(1);
        return bins.wallKey();
    };
    const sorter::WallKey base = keyOn(1);
    ASSERT_TRUE(base.valid);
    EXPECT_EQ(base.count, walls.size());
    for (int threads : {3, 8}) EXPECT_TRUE(keyOn(threads) == base) << threads << " threads";
    EXPECT_FALSE(keyOn(1, 1).valid);
    EXPECT_FALSE(keyOn(1, 1) == keyOn(1, 1));
    for (int threads : {1, 3}) EXPECT_FALSE(keyOn(threads, 0, false).valid) << threads << " threads";

    list[1]->pos[0] = std::nextafter(list[1]->pos[0], 1.0f);  // a liquid particle moves
    ASSERT_EQ(list[1]->type, FLUID);
    EXPECT_TRUE(keyOn(3) == base);

    struct Change {
        const char* what;
        void (*apply)(std::vector<_particle*>& list, std::vector<_particle*>& walls);
    } changes[] =
        {
            {"a wall moves by one step of its float",
             [](std::vector<_particle*>&, std::vector<_particle*>& w) {
        w[5]->pos[1] = std::nextafter(w[5]->pos[1], 2.0f);
             }},
            {"a wall's normal turns",
             [](std::vector<_particle*>&, std::vector<_particle*>& w) { w[7]->normal[0] = 1.0f; }},
            {"two walls swap places in the list",
             [](std::vector<_particle*>& l, std::vector<_particle*>& w) {
        std::iter_swap(std::find(l.begin(), l.end(), w[2]), std::find(l.begin(), l.end(), w[3]));
             }},
      {"a wall leaves",
       [](std::vector<_particle*>& l, std::vector<_particle*>& w) { l.erase(std::find(l.begin(), l.end(), w[9])); }},
      };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<_particle*> saved_list = list;
        std::vector<float> saved;
        for (const _particle* w : walls) saved.insert(saved.end(), {w->pos[0], w->pos[1], w->normal[0], w->normal[1]});
        c.apply(list, walls);
        EXPECT_FALSE(keyOn(1) == base);
        EXPECT_TRUE(keyOn(1) == keyOn(8));
        list = saved_list;
        for (std::size_t k = 0; k < walls.size(); ++k) {
            walls[k]->pos[0] = saved[4 * k];
            walls[k]->pos[1] = saved[4 * k + 1];
            walls[k]->normal[0] = saved[4 * k + 2];
            walls[k]->normal[1] = saved[4 * k + 3];
        }
        EXPECT_TRUE(keyOn(1) == base);
    }
}
