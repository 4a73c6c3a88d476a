#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid/sorter.h"
#include "sheet/obb.h"
#include "sheet/shares.h"

namespace {

sorter& sharedBins() {
    static sorter* bins = new sorter(40);
    return *bins;
}

// A population in bins of its own, so the shapes see exactly what a test
// places.
class Shapes : public ::testing::Test {
protected:
    ~Shapes() override {
        for (_particle* q : all) sheet::destroyParticle(q);
    }
    _particle* add(float x, float y, signed char type = FLUID, float dens = 0.5f) {
        _particle* q = new _particle();
        q->pos[0] = x;
        q->pos[1] = y;
        q->type = type;
        q->dens = dens;
        q->mass = 1.0f;
        all.push_back(q);
        return q;
    }
    void build() {
        bins.sort(all, 0);
        sheet::buildOBB(nullptr, &bins, all);
    }
    std::vector<_particle*> all;
    // Bins live as long as the process, like the program's own; one set is
    // shared by the tests of this file and re-sorted by each.
    sorter& bins = sharedBins();
};

void expectDegenerate(const _OBB& box, const float* centre, float r) {
    EXPECT_EQ(box.ratio, 0.0f);
    EXPECT_EQ(box.scale[0], 0.0f);
    EXPECT_EQ(box.scale[1], 0.0f);
    EXPECT_EQ(box.axis[0][0], 1.0f);
    EXPECT_EQ(box.axis[0][1], 0.0f);
    EXPECT_EQ(box.axis[1][0], 0.0f);
    EXPECT_EQ(box.axis[1][1], 1.0f);
    for (int k = 0; k < 2; ++k) {
        EXPECT_FLOAT_EQ(box.lo[k], centre[k] - 0.01f * r);
        EXPECT_FLOAT_EQ(box.hi[k], centre[k] + 0.01f * r);
    }
}

// Centre (0, 0), r = 0.05, a cross of five points: W' = 4.6,
// S = (0.000672, 0.000192) / 4.6.
TEST_F(Shapes, WorkedExampleOfTheFit) {
    for (auto [x, y] : {std::pair{0.0f, 0.0f}, {0.02f, 0.0f}, {-0.02f, 0.0f}, {0.0f, 0.01f}, {0.0f, -0.01f}})
        add(x, y);
    const float centre[2] = {0.0f, 0.0f};
    const _OBB box = buildOBB(all, centre, 0.05f);
    EXPECT_NEAR(box.ratio, 2.0 / 7.0, 1e-6);
    EXPECT_NEAR(box.scale[0], 0.292174, 1e-6);
    EXPECT_NEAR(box.scale[1], 0.0834783, 1e-6);
    EXPECT_FLOAT_EQ(std::fabs(box.axis[0][0]), 1.0f);
    EXPECT_NEAR(box.axis[0][1], 0.0f, 1e-7);
    EXPECT_NEAR(box.axis[1][0], 0.0f, 1e-7);
    EXPECT_FLOAT_EQ(std::fabs(box.axis[1][1]), 1.0f);
    const double half[2] = {0.0146087, 0.00417391};
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(box.lo[k], -half[k], 1e-7);
        EXPECT_NEAR(box.hi[k], half[k], 1e-7);
    }
}

// Fitted shapes of a particle in the middle of a few typical neighbourhoods.
TEST_F(Shapes, NeighbourhoodTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> offsets;  // neighbours around (0.5, 0.5)
        float ratio, ratio_tol;
        float normal[2];  // expected axis[1] up to sign; (0, 0) = not checked
    };
    const float s = 0.7071068f;
    const std::vector<Case> cases = {
        {"horizontal line", {{-0.02f, 0}, {-0.01f, 0}, {0.01f, 0}, {0.02f, 0}}, 0.0f, 0.0f, {0, 1}},
        {"diagonal line", {{-0.02f, -0.02f}, {-0.01f, -0.01f}, {0.01f, 0.01f}, {0.02f, 0.02f}},
         0.0f, 1e-5f, {-s, s}},
        {"square corners", {{-0.01f, -0.01f}, {0.01f, -0.01f}, {-0.01f, 0.01f}, {0.01f, 0.01f}},
         1.0f, 1e-4f, {0, 0}},
        {"alone", {}, 0.0f, 0.0f, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (_particle* q : all) sheet::destroyParticle(q);
        all.clear();
        _particle* centre = add(0.5f, 0.5f);
        for (auto [x, y] : c.offsets) add(0.5f + x, 0.5f + y);
        build();
        const _OBB& box = centre->obb;
        EXPECT_NEAR(box.ratio, c.ratio, c.ratio_tol);
        if (c.normal[0] != 0 || c.normal[1] != 0) {
            const float dot = box.axis[1][0] * c.normal[0] + box.axis[1][1] * c.normal[1];
            EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5);
        }
        if (c.offsets.empty()) expectDegenerate(box, centre->pos, 0.05f);
    }
}

// Round shapes only above density 0.7 (strictly); walls always round.
TEST_F(Shapes, DensityDecidesRoundOrFitted) {
    _particle* at = add(0.5f, 0.5f, FLUID, 0.7f);
    add(0.51f, 0.5f, FLUID, 0.7f);
    _particle* above = add(0.2f, 0.2f, FLUID, std::nextafter(0.7f, 1.0f));
    _particle* wall = add(0.8f, 0.8f, WALL, 1.0f);
    build();
    EXPECT_EQ(at->obb.ratio, 0.0f);  // a pair lies on a line
    EXPECT_GT(at->obb.scale[0], 0.0f);
    for (_particle* q : {above, wall}) {
        const _OBB& box = q->obb;
        EXPECT_EQ(box.ratio, 1.0f);
        EXPECT_EQ(box.axis[0][0], 1.0f);
        EXPECT_EQ(box.axis[0][1], 0.0f);
        EXPECT_EQ(box.axis[1][0], 0.0f);
        EXPECT_EQ(box.axis[1][1], 1.0f);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(box.scale[k], 0.55f);
            EXPECT_EQ(box.lo[k], q->pos[k] - 0.55f);
            EXPECT_EQ(box.hi[k], q->pos[k] + 0.55f);
        }
    }
}

// Sparse wall particles cannot arise in the frame loop (they read dens 1),
// but if one does it gets no fit: only its box is cleared.
TEST_F(Shapes, SparseWallParticleOnlyHasItsBoxCleared) {
    _particle* wall = add(0.5f, 0.5f, WALL, 0.0f);
    wall->obb.ratio = 0.25f;
    wall->obb.lo[0] = wall->obb.hi[1] = 3.0f;
    build();
    EXPECT_EQ(wall->obb.ratio, 0.25f);
    EXPECT_EQ(wall->obb.lo[0], 0.0f);
    EXPECT_EQ(wall->obb.hi[1], 0.0f);
}

// Neighbours are taken strictly inside r, liquid only. r = 0.0625 and the
// coordinates are exact binary fractions, so the distance is exactly r.
TEST_F(Shapes, NeighbourAtTheRadiusIsExcluded) {
    const float r = 0.0625f;
    _particle* p = add(0.5f, 0.5f);
    _particle* q = add(0.5625f, 0.5f);
    add(0.5f, 0.51f, WALL);
    bins.sort(all, 0);
    const _OBB out = buildNearbyOBB(&bins, p, r);
    expectDegenerate(out, p->pos, r);  // p alone: nothing to spread over

    q->pos[0] = std::nextafter(0.5625f, 0.0f);
    bins.sort(all, 0);
    const _OBB in = buildNearbyOBB(&bins, p, r);
    EXPECT_GT(in.scale[0], 0.0f);  // a weight just above 0 still spreads the fit
    EXPECT_EQ(in.ratio, 0.0f);
}

// A non-finite position must not abort the process through GSL's handler
// nor spread NaN into the shape: the particle gets the shape of a lone one.
TEST_F(Shapes, NonFinitePositionsGiveTheDegenerateShape) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf}) {
        SCOPED_TRACE(bad);
        for (_particle* q : all) sheet::destroyParticle(q);
        all.clear();
        add(0.5f, 0.5f);
        add(0.51f, 0.5f);
        add(bad, 0.5f);
        const float centre[2] = {0.5f, 0.5f};
        expectDegenerate(buildOBB(all, centre, 0.05f), centre, 0.05f);

        // Through the per-step pass: the particle itself is not finite.
        _particle* lost = add(bad, bad);
        build();
        EXPECT_EQ(lost->obb.ratio, 0.0f);
        EXPECT_EQ(lost->obb.scale[0], 0.0f);
        EXPECT_EQ(lost->obb.scale[1], 0.0f);
        EXPECT_TRUE(std::isfinite(all[0]->obb.ratio));
    }
}

// Many sparse particles through the parallel pass: every fit is finite and
// its ratio lies in [0, 1].
TEST_F(Shapes, EverySparseParticleGetsAFiniteShape) {
    for (int a = 0; a < 30; ++a)
        for (int b = 0; b < 3; ++b) add(0.2f + 0.011f * a, 0.5f + 0.004f * b + 0.0003f * a);
    build();
    for (const _particle* q : all) {
        ASSERT_TRUE(std::isfinite(q->obb.ratio));
        EXPECT_GE(q->obb.ratio, 0.0f);
        EXPECT_LE(q->obb.ratio, 1.0f);
        EXPECT_LT(q->obb.ratio, 0.5f);  // a strip three particles thick is thin
        const float len = std::hypot(q->obb.axis[0][0], q->obb.axis[0][1]);
        EXPECT_NEAR(len, 1.0f, 1e-5);
    }
}

}  // namespace
