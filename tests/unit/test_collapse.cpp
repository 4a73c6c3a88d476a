#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/world.h"
#include "legacy/state.h"
#include "bins/sorter.h"
#include "sheet/obb.h"
#include "sheet/shares.h"
#include "sheet/sheet.h"
#include "legacy/default_world.h"

namespace {

constexpr float threshold = 0.2f;
// Enough coin flips that a removable particle survives all of them with
// probability 2^-64.
constexpr int rounds = 64;

double totalMass(const std::vector<_particle*>& list) {
    double total = 0.0;
    for (const _particle* q : list) total += q->mass;
    return total;
}

// The bins hold what binning the list anew gives: every member in the bin
// of its position, in list order, and nothing else.
void expectBinsHold(const std::vector<_particle*>& list) {
    sorter fresh(::sort->n);
    fresh.sort(list, 0);
    for (int i = 0; i < ::sort->n; ++i)
        for (int j = 0; j < ::sort->n; ++j)
            ASSERT_EQ(::sort->cells[i][j], fresh.cells[i][j]) << "bin (" << i << ", " << j << ")";
}

// Runs the body with the OpenMP thread count set, and restores it.
void withThreads(int threads, const std::function<void()>& body) {
#ifdef _OPENMP
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    body();
    omp_set_num_threads(saved);
#else
    (void)threads;
    body();
#endif
}

// Hand-made particles in the global bins. Generation-0 particles hold their
// own share {1, itself}; a seeded one holds a third of `origin`.
class Collapse : public ::testing::Test {
protected:
    void SetUp() override {
        if (::sort == nullptr) ::sort = new sorter(40);
        brisel::defaultWorld().random.seed(7);
        origin = original(0.1f, 0.9f);
    }
    void TearDown() override {
        for (_particle* q : list) sheet::destroyParticle(q);
        list.clear();
        ::sort->sort(list, 0);
    }
    // Hand-made particles join in the order they are placed.
    _particle* place(_particle* q, float x, float y) {
        q->serial = ++last_serial;
        q->pos[0] = x;
        q->pos[1] = y;
        q->type = FLUID;
        q->dens = 0.9f;
        q->obb.ratio = 0.9f;
        list.push_back(q);
        return q;
    }
    _particle* original(float x, float y, _particle* q = new _particle()) {
        q->mass_list.push_back({1.0f, q});
        q->mass = 1.0f;
        return place(q, x, y);
    }
    _particle* seeded(float x, float y, _particle* q = new _particle()) {
        q->gen = 1;
        q->mass_list.push_back({1.0f / 3, origin});
        origin->mass_list[0].m -= 1.0f / 3;
        return place(q, x, y);
    }
    std::uint64_t last_serial = 0;
    void collapse() {
        ::sort->sort(list, 0);
        sheet::collapseThinSheet(nullptr, ::sort, list, threshold, 0.5f);
    }
    // Collapses until `q` is gone or the rounds are used up; whether it went.
    bool removedWithin(const _particle* q) {
        for (int r = 0; r < rounds; ++r) {
            collapse();
            if (std::find(list.begin(), list.end(), q) == list.end()) return true;
        }
        return false;
    }
    _particle* origin = nullptr;
    std::vector<_particle*> list;
};

TEST_F(Collapse, GenerationZeroIsNeverRemovedHoweverDenseOrCrowded) {
    for (int k = 0; k < 5; ++k) original(0.5f + 0.001f * k, 0.5f);
    _particle* extra = seeded(0.5f, 0.501f);  // as dense, round and crowded, but seeded
    ASSERT_TRUE(removedWithin(extra));
    for (int r = 0; r < rounds; ++r) collapse();
    EXPECT_EQ(list.size(), 6u);
    EXPECT_NEAR(totalMass(list), 6.0, 1e-6);
}

// A lone seeded particle is removable by the round-again rule only when
// strictly denser than 0.3 (in double) and strictly rounder than the threshold.
TEST_F(Collapse, RoundAgainRuleAtItsBoundaries) {
    struct Case {
        const char* what;
        float dens, ratio;
        bool removable;
    } cases[] = {
        {"dense and round", 0.9f, 0.9f, true},
        {"largest float below 0.3", std::nextafter(0.3f, 0.0f), 0.9f, false},
        // 0.3 has no float; the nearest one lies above it and counts as denser.
        {"float nearest 0.3", 0.3f, 0.9f, true},
        {"ratio exactly at the threshold", 0.9f, threshold, false},
        {"ratio just above the threshold", 0.9f, std::nextafter(threshold, 1.0f), true},
        {"thin, no close neighbour", 0.9f, 0.1f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _particle* q = seeded(0.5f, 0.5f);
        q->dens = c.dens;
        q->obb.ratio = c.ratio;
        EXPECT_EQ(removedWithin(q), c.removable);
        TearDown();
        SetUp();
    }
}

// Of two particles 0.001 apart only the one that joined later can act on
// the pair, whatever their record addresses, and only a seeded one can leave.
TEST_F(Collapse, CrowdedPairIsThinnedFromTheLaterJoinedOnly) {
    struct Case {
        const char* what;
        bool lowerSeeded, higherSeeded;
        bool lowerGoes, higherGoes;
    } cases[] = {
        {"both seeded", true, true, false, true},
        {"seeded above an original", false, true, false, true},
        {"seeded below an original", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `lower` joins first, `higher` later; the later one sits at the
        // lower record address, so that an order by address would pick the
        // other.
        _particle* x = new _particle();
        _particle* y = new _particle();
        _particle* lower = std::less<const _particle*>()(x, y) ? y : x;
        _particle* higher = lower == x ? y : x;
        // Thin and sparse, so only the crowding rule applies.
        for (auto [q, isSeeded, xpos] : {std::tuple{lower, c.lowerSeeded, 0.5f},
                                         std::tuple{higher, c.higherSeeded, 0.501f}}) {
            isSeeded ? seeded(xpos, 0.5f, q) : original(xpos, 0.5f, q);
            q->obb.ratio = 0.1f;
            q->dens = 0.1f;
        }
        for (int r = 0; r < rounds; ++r) collapse();
        const auto present = [&](const _particle* q) {
            return std::find(list.begin(), list.end(), q) != list.end();
        };
        EXPECT_EQ(!present(lower), c.lowerGoes);
        EXPECT_EQ(!present(higher), c.higherGoes);
        TearDown();
        SetUp();
    }
}

TEST_F(Collapse, RemovedParticleGivesEachShareBackToItsOrigin) {
    _particle* p0 = original(0.2f, 0.2f);
    _particle* k = new _particle();
    _particle* p1 = original(0.8f, 0.2f);
    place(k, 0.5f, 0.5f);
    // The state after seeding k between p0 and p1, with k listed between
    // them: each parent keeps the float 2/3, k holds the exact rest.
    std::swap(list[2], list[3]);
    k->gen = 1;
    p0->mass_list[0].m = p1->mass_list[0].m = sheet::keptShare(1.0f);
    k->mass_list = {{1.0f - p0->mass_list[0].m, p0}, {1.0f - p1->mass_list[0].m, p1}};
    recalculate_mass(list);
    const double before = totalMass(list);

    ASSERT_TRUE(removedWithin(k));
    EXPECT_EQ(list, (std::vector<_particle*>{origin, p0, p1}));
    for (const _particle* parent : {p0, p1}) {
        EXPECT_EQ(parent->mass_list[0].m, 1.0f);
        EXPECT_EQ(parent->mass, 1.0f);
    }
    EXPECT_NEAR(totalMass(list), before, 1e-6);
    expectBinsHold(list);
}

TEST_F(Collapse, NothingMarkedLeavesListAndBinsButRecomputesMasses) {
    _particle* thin = seeded(0.5f, 0.5f);
    thin->obb.ratio = 0.1f;
    original(0.6f, 0.6f);
    const std::vector<_particle*> before = list;
    ::sort->sort(list, 0);
    _particle sentinel;  // a record that a re-binning would drop
    ::sort->cells[3][3].push_back(&sentinel);
    thin->mass = 7.0f;
    thin->remove = 1;  // left over from seeding, which marks what it accepts
    sheet::collapseThinSheet(nullptr, ::sort, list, threshold, 0.5f);
    EXPECT_EQ(list, before);
    EXPECT_EQ(::sort->cells[3][3].size(), 1u);
    EXPECT_FLOAT_EQ(thin->mass, 1.0f / 3);
}

// Thousands of coin flips, round-again and crowded ones, taken on several
// threads: the stream hands each particle the number it gets on one thread,
// so the same particles leave.
TEST_F(Collapse, ManyThreadsFlipTheCoinsOneThreadFlips) {
    const auto survivorsOn = [&](int threads) {
        TearDown();
        last_serial = 0;
        SetUp();
        brisel::Random layout;
        const auto uniform = [&] { return layout.next() / 2147483648.0f; };
        // Close pairs of seeded particles, every third pair thin (crowding
        // alone can remove its later member), the others also round again.
        for (int k = 0; k < 2000; ++k) {
            const float x = 0.1f + 0.8f * uniform(), y = 0.1f + 0.8f * uniform();
            for (float dx : {0.0f, 0.001f}) {
                _particle* q = seeded(x + dx, y);
                if (k % 3 == 0) q->obb.ratio = 0.1f;
            }
        }
        brisel::defaultWorld().random.seed(11);
        withThreads(threads, [&] { collapse(); });
        std::vector<std::uint64_t> serials;
        for (const _particle* q : list) serials.push_back(q->serial);
        return serials;
    };
    const std::vector<std::uint64_t> alone = survivorsOn(1);
    ASSERT_LT(alone.size(), 4001u);
    ASSERT_GT(alone.size(), 1001u);
    for (int threads : {4, 8}) EXPECT_EQ(survivorsOn(threads), alone) << threads << " threads";
}

// Random stretching sheets, seeded and collapsed round after round: the
// share lists must keep every original's mass exactly (its shares, wherever
// they are, add up to 1 after every round, at any thread count), hold at
// most one entry per original, point only at live originals, and leave the
// bins holding exactly the live particles.
class SeedAndCollapse : public Collapse, public ::testing::WithParamInterface<int> {};

TEST_P(SeedAndCollapse, TotalMassIsKeptOverManyRounds) {
    withThreads(GetParam(), [&] {
        brisel::defaultWorld().random.seed(2024);
        // The world's stream is glibc's rand() everywhere: 0 … 2^31 - 1, whatever RAND_MAX says.
        const auto uniform = [] { return brisel::defaultWorld().random.next() / 2147483648.0f; };
        // A wavy band of liquid across the middle and a wall row below it.
        for (int k = 0; k < 60; ++k) original(0.3f + 0.4f * uniform(), 0.5f + 0.02f * (uniform() - 0.5f));
        for (int k = 0; k < 10; ++k) original(0.3f + 0.04f * k, 0.45f)->type = WALL;
        const double initial = totalMass(list);
        std::size_t originals = list.size(), seededCount = 0, removedCount = 0;
        int deepest = 0;
        std::size_t longest = 0;

        for (int round = 0; round < 150; ++round) {
            for (_particle* q : list) {
                if (q->type == WALL) continue;
                // Stretch the band sideways, with a random jiggle.
                q->vel[0] = 4.0f * (q->pos[0] - 0.5f) + (uniform() - 0.5f);
                q->vel[1] = uniform() - 0.5f;
                for (int a = 0; a < 2; ++a)
                    q->pos[a] = std::fmin(0.95f, std::fmax(0.05f, q->pos[a] + 0.002f * (uniform() - 0.5f)));
                q->dens = uniform();
            }
            ::sort->sort(list, 0);
            sheet::buildOBB(nullptr, ::sort, list);
            const std::size_t start = list.size();
            sheet::keepThinSheet(nullptr, ::sort, list, threshold, 0.5f, 0.025f);
            const std::size_t afterSeeding = list.size();
            seededCount += afterSeeding - start;
            sheet::collapseThinSheet(nullptr, ::sort, list, threshold, 0.5f);
            removedCount += afterSeeding - list.size();

            ASSERT_NEAR(totalMass(list), initial, 1e-4 * initial) << "round " << round;
            const std::set<const _particle*> live(list.begin(), list.end());
            std::map<const _particle*, double> shares;
            std::size_t gen0 = 0;
            for (const _particle* q : list) {
                gen0 += q->gen == 0;
                deepest = std::max(deepest, int(q->gen));
                longest = std::max(longest, q->mass_list.size());
                ASSERT_EQ(q->cand, nullptr);
                std::set<const _particle*> origins;
                for (const _mass& e : q->mass_list) {
                    ASSERT_TRUE(live.count(e.origin)) << "share of a removed record";
                    ASSERT_EQ(e.origin->gen, 0);
                    ASSERT_TRUE(origins.insert(e.origin).second) << "two entries of one origin, round " << round;
                    shares[e.origin] += e.m;
                }
            }
            ASSERT_EQ(gen0, originals);
            for (const auto& [o, total] : shares) ASSERT_EQ(total, 1.0) << "shares of one original, round " << round;
            expectBinsHold(list);
        }
        // The rounds must have exercised both directions.
        EXPECT_GT(seededCount, 50u);
        EXPECT_GT(removedCount, 10u);
        EXPECT_GE(deepest, 2) << "no seeded particle had a seeded parent";
        EXPECT_GE(longest, 3u) << "no share list ever held shares of several originals";
        std::cout << "seeded " << seededCount << ", removed " << removedCount << ", left "
                  << list.size() - originals << ", deepest generation " << deepest << "\n";
    });
}

INSTANTIATE_TEST_SUITE_P(Threads, SeedAndCollapse, ::testing::Values(1, 4));

}  // namespace
