#include <gtest/gtest.h>

#include <vector>

#include "support/world_support.h"
#include "sim/alloc2d.h"
#include "bins/sorter.h"
#include "sheet/shares.h"
#include "legacy/default_world.h"

namespace {

sorter& sharedBins() {
    static sorter* bins = new sorter(40);
    return *bins;
}

class Classify : public ::testing::Test {
protected:
    ~Classify() override {
        for (_particle* q : all) sheet::destroyParticle(q);
        if (grid == nullptr) return;
        for (int i = 0; i < 40; ++i) delete[] grid[i];
        delete[] grid;
    }
    // A particle in the middle of cell (i, j) of the 40-cell bins.
    void add(int i, int j, float mass, signed char type = FLUID) {
        _particle* q = brisel::test::handMade((i + 0.5f) / 40, (j + 0.5f) / 40, type);
        q->mass = mass;
        all.push_back(q);
    }
    // Flag grids of the test's own, freed with the fixture.
    char** flags() {
        grid = alloc2D<char>(40);
        return grid;
    }
    std::vector<_particle*> all;
    // Bins live as long as the process, like the program's own; one set is
    // shared by the tests of this file and re-sorted by each.
    sorter& bins = sharedBins();
    char** grid = nullptr;
};

// One cell per case, each in its own column, classified in one pass. The
// threshold is 0.4 / 0.5^2 = 1.6 in double, compared with the float sum.
TEST_F(Classify, MassThresholdCases) {
    struct Case {
        const char* name;
        std::vector<float> masses;
        bool wall;
        char flag;
        float value;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false, AIR, 1.6f},
        {"one particle", {1.0f}, false, AIR, 0.6f},
        {"two particles", {1.0f, 1.0f}, false, FLUID, -0.4f},
        {"1.5 is not above the threshold", {1.5f}, false, AIR, float(1.6 - 1.5)},
        // 0.8f + 0.8f is the float 1.6f, which lies above the double 1.6.
        {"float 1.6 is above the double threshold", {0.8f, 0.8f}, false, FLUID,
         float(1.6 - double(1.6f))},
        {"a third of a particle short", {1.0f, 1.0f / 3.0f}, false, AIR,
         float(1.6 - double(1.0f + 1.0f / 3.0f))},
        {"wall particle alone", {}, true, WALL, 1.0f},
        {"wall among liquid", {1.0f, 1.0f, 1.0f}, true, WALL, 1.0f},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        for (float m : cases[c].masses) add(int(c), 7, m);
        if (cases[c].wall) add(int(c), 7, 1.0f, WALL);
    }
    bins.sort(all, 0);
    char** A = flags();
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) A[i][j] = FLUID;  // stale flags must all be rewritten
    bins.markWater(A, 0.5f);
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        EXPECT_EQ(int(A[c][7]), int(cases[c].flag));
        EXPECT_EQ(bins.levelset(int(c), 7, 0.5f), cases[c].value);
    }
    int other = 0;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
            if (j != 7 && A[i][j] != AIR) ++other;
    EXPECT_EQ(other, 0);
}

// For any population, levelset is negative exactly in the FLUID cells and
// 1.0 exactly in the WALL cells.
TEST_F(Classify, LevelsetAgreesWithTheFlags) {
    unsigned seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int k = 0; k < 3000; ++k) {
        const int i = next() % 40, j = next() % 40;
        add(i, j, 0.25f * (1 + next() % 4), next() % 200 == 0 ? WALL : FLUID);
    }
    bins.sort(all, 0);
    char** A = flags();
    bins.markWater(A, 0.5f);
    int fluid = 0, air = 0, wall = 0;
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            const float v = bins.levelset(i, j, 0.5f);
            if (A[i][j] == WALL) {
                ++wall;
                EXPECT_EQ(v, 1.0f);
            } else if (A[i][j] == FLUID) {
                ++fluid;
                EXPECT_LT(v, 0.0f);
            } else {
                ++air;
                EXPECT_GE(v, 0.0f);
            }
        }
    }
    EXPECT_GT(fluid, 0);
    EXPECT_GT(air, 0);
    EXPECT_GT(wall, 0);
}

}  // namespace
