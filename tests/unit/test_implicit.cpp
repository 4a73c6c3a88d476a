#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/world_support.h"
#include "sim/alloc2d.h"
#include "bins/sorter.h"
#include "surface/implicit.h"
#include "sheet/shares.h"
#include "legacy/default_world.h"

namespace {

sorter& sharedBins() {
    static sorter* bins = new sorter(40);
    return *bins;
}

// Bins sorted by avg_pos, as the surface function expects.
class Surface : public ::testing::Test {
protected:
    ~Surface() override {
        for (_particle* q : all) sheet::destroyParticle(q);
    }
    _particle* add(float cx, float cy, float s0, float s1, signed char type = FLUID) {
        _particle* q = brisel::test::handMade(0.9f, 0.9f, type);  // pos far from avg_pos: only avg_pos may matter
        q->avg_pos[0] = cx;
        q->avg_pos[1] = cy;
        q->obb.axis[0][0] = q->obb.axis[1][1] = 1.0f;
        q->obb.scale[0] = s0;
        q->obb.scale[1] = s1;
        all.push_back(q);
        return q;
    }
    double at(float x, float y) {
        bins.sort(all, 1);
        float point[2] = {x, y};
        return implicit::implicit_func(&bins, point, 0.5f);
    }
    std::vector<_particle*> all;
    // Bins live as long as the process, like the program's own; one set is
    // shared by the tests of this file and re-sorted by each.
    sorter& bins = sharedBins();
};

TEST_F(Surface, CappedWhereNoLiquidParticleIsNear) {
    add(0.5f, 0.5f, 1, 1, WALL);  // walls never count
    add(0.58f, 0.5f, 10, 10);     // stretched, but three cells away
    EXPECT_NEAR(at(0.5f, 0.5f), 0.06875, 1e-12);
}

TEST_F(Surface, MinusTheRadiusAtAParticleCentre) {
    add(0.5f, 0.5f, 1, 1);
    EXPECT_NEAR(at(0.5f, 0.5f), -0.03125, 1e-12);
}

// Identity axes: E = |(d.x / s0, d.y / s1)| with the stretch factors bounded
// to [0.5, 10]; a NaN scale acts as 0.5.
TEST_F(Surface, StretchFactorsAreBounded) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float s0, s1, dx, dy, e0, e1;  // scales, offset, effective factors
    };
    const Case cases[] = {
        {1, 1, 0.01f, 0.0f, 1, 1},     {2, 1, 0.02f, 0.01f, 2, 1},  {0.1f, 3, 0.01f, 0.02f, 0.5f, 3},
        {20, 0, 0.01f, 0.005f, 10, 0.5f}, {nan, 1, 0.01f, 0.01f, 0.5f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.s0 << "," << c.s1);
        for (_particle* q : all) sheet::destroyParticle(q);
        all.clear();
        add(0.5f, 0.5f, c.s0, c.s1);
        const float dx = (0.5f + c.dx) - 0.5f, dy = (0.5f + c.dy) - 0.5f;
        const double E = std::hypot(dx / c.e0, dy / c.e1);
        EXPECT_NEAR(at(0.5f + c.dx, 0.5f + c.dy), std::fmin(E, 0.1) - 0.03125, 1e-7);
    }
}

// Axes (sqrt 1/2, sqrt 1/2) and (-sqrt 1/2, sqrt 1/2), stretch (2, 1), point
// at avg_pos + (0.01, 0.01): t = (0, 0.0141421), E = 0.0141421.
TEST_F(Surface, RotatedAxes) {
    const float h = std::sqrt(0.5f);
    _particle* q = add(0.5f, 0.5f, 2, 1);
    q->obb.axis[0][0] = h;
    q->obb.axis[0][1] = h;
    q->obb.axis[1][0] = -h;
    q->obb.axis[1][1] = h;
    EXPECT_NEAR(at(0.51f, 0.51f), 0.0141421 - 0.03125, 1e-6);
}

TEST_F(Surface, NearestShapeWins) {
    add(0.5f, 0.5f, 1, 1);
    add(0.52f, 0.5f, 1, 1);
    EXPECT_NEAR(at(0.515f, 0.5f), (0.52f - 0.515f) - 0.03125, 1e-6);
}

// The marching-squares polygon of one square of corners c0 … c3.
TEST(LiquidPolygon, Cases) {
    const float c[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    struct Case {
        const char* name;
        float phi[4];
        std::vector<std::pair<float, float>> points;
    };
    const std::vector<Case> cases = {
        {"one corner inside", {-1, 3, 5, 1}, {{0, 0}, {0.25f, 0}, {0, 0.5f}}},
        {"all inside", {-1, -2, -3, -4}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"all outside", {1, 2, 3, 4}, {}},
        {"zero corner is outside and has no crossing", {-1, 0, 1, 1}, {{0, 0}, {0, 0.5f}}},
        {"all zero", {0, 0, 0, 0}, {}},
        {"alternating signs", {-1, 1, -1, 1},
         {{0, 0}, {0.5f, 0}, {1, 0.5f}, {1, 1}, {0.5f, 1}, {0, 0.5f}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        float out[6][2];
        const int n = implicit::liquidPolygon(k.phi, c, out);
        ASSERT_EQ(n, int(k.points.size()));
        for (int v = 0; v < n; ++v) {
            EXPECT_FLOAT_EQ(out[v][0], k.points[v].first) << v;
            EXPECT_FLOAT_EQ(out[v][1], k.points[v].second) << v;
        }
    }
}

// Area of the drawn region on fields whose answer is known: the squares
// span the cell centres 0.0125 … 0.9875.
TEST(LiquidArea, SimpleFields) {
    float** SL = alloc2D<float>(40);
    auto fill = [SL](auto f) {
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 40; ++j) SL[i][j] = f(i, j);
    };
    const double span = 39 * 0.025;

    fill([](int, int) { return -1.0f; });
    EXPECT_NEAR(implicit::liquidArea(SL, 40), span * span, 1e-6);
    fill([](int, int) { return 1.0f; });
    EXPECT_EQ(implicit::liquidArea(SL, 40), 0.0);
    // Linear in x: marching squares is exact, the region is x < 0.51.
    fill([](int i, int) { return (i + 0.5f) * 0.025f - 0.51f; });
    EXPECT_NEAR(implicit::liquidArea(SL, 40), (0.51 - 0.0125) * span, 1e-6);
    // One negative sample: four triangles with legs of half a cell.
    fill([](int i, int j) { return i == 10 && j == 20 ? -1.0f : 1.0f; });
    EXPECT_NEAR(implicit::liquidArea(SL, 40), 0.025 * 0.025 / 2, 1e-9);
    for (int i = 0; i < 40; ++i) delete[] SL[i];
    delete[] SL;
}

}  // namespace
