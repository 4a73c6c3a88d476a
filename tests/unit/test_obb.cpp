#include <gtest/gtest.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/world_support.h"
#include "bins/kernel.h"

#include "bins/sorter.h"
#include "sheet/obb.h"
#include "sheet/shares.h"
#include "legacy/default_world.h"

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
        _particle* q = brisel::test::handMade(x, y, type);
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

// The fit written out plainly: the kernel per pair, each sum in list order,
// GSL's SVD of the covariance, the shape of a lone particle where the
// spread cannot be decomposed.
_OBB plainFit(const std::vector<_particle*>& neighbours, const float* centre, float r) {
    const auto degenerate = [&] {
        _OBB box;
        box.axis[0][0] = box.axis[1][1] = 1.0f;
        for (int k = 0; k < 2; ++k) {
            box.lo[k] = static_cast<float>(centre[k] - 0.01 * r);
            box.hi[k] = static_cast<float>(centre[k] + 0.01 * r);
        }
        return box;
    };
    const auto finite = [](const double* v, int count) {
        return std::all_of(v, v + count, [](double x) { return std::isfinite(x); });
    };
    float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
    for (const _particle* q : neighbours) {
        const float ox = q->pos[0] - centre[0], oy = q->pos[1] - centre[1];
        const float w = kernel::smooth_kernel(ox * ox + oy * oy, r);
        W += w;
        Sx += w * q->pos[0];
        Sy += w * q->pos[1];
    }
    const float mean[2] = {Sx / W, Sy / W};
    float C[2][2] = {{0, 0}, {0, 0}};
    float Wm = 0.0f;
    for (const _particle* q : neighbours) {
        const float o[2] = {q->pos[0] - mean[0], q->pos[1] - mean[1]};
        const float w = kernel::smooth_kernel(o[0] * o[0] + o[1] * o[1], r);
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) C[a][b] += w * o[a] * o[b];
        Wm += w;
    }
    if (Wm != 0.0f)
        for (auto& row : C)
            for (float& c : row) c /= Wm;
    double m[4] = {C[0][0], C[0][1], C[1][0], C[1][1]};
    double v[4], s[2], work[2];
    if (!finite(m, 4)) return degenerate();
    gsl_matrix_view M = gsl_matrix_view_array(m, 2, 2);
    gsl_matrix_view V = gsl_matrix_view_array(v, 2, 2);
    gsl_vector_view S = gsl_vector_view_array(s, 2);
    gsl_vector_view work_v = gsl_vector_view_array(work, 2);
    if (gsl_linalg_SV_decomp(&M.matrix, &V.matrix, &S.vector, &work_v.vector) != GSL_SUCCESS ||
        gsl_eigen_symmv_sort(&S.vector, &V.matrix, GSL_EIGEN_SORT_VAL_DESC) != GSL_SUCCESS || !finite(s, 2) ||
        !finite(v, 4))
        return degenerate();
    _OBB box;
    box.axis[0][0] = static_cast<float>(v[0]);
    box.axis[0][1] = static_cast<float>(v[2]);
    box.axis[1][0] = static_cast<float>(v[1]);
    box.axis[1][1] = static_cast<float>(v[3]);
    for (int k = 0; k < 2; ++k) box.scale[k] = static_cast<float>(s[k] / ((0.2 * r) * r));
    const double e = 0.01 * r;
    const float D = static_cast<float>(std::max(s[0], e));
    for (int k = 0; k < 2; ++k) {
        const float c = mean[0] * box.axis[k][0] + mean[1] * box.axis[k][1];
        const double h = std::min(static_cast<double>(r), std::max(s[k] / D * r, e));
        box.lo[k] = static_cast<float>(c - h);
        box.hi[k] = static_cast<float>(c + h);
    }
    box.ratio = static_cast<float>(s[0]) != 0.0f ? static_cast<float>(s[1] / s[0]) : 0.0f;
    return box;
}

// The fit works out the terms of its sums several neighbours at once; the
// shape must still be the plain fit's, bit for bit, for lists of every
// length around a multiple of four, with neighbours beyond the radius
// (weight 0) and on top of each other, for a centre away from the
// neighbours' mean, and for a lone neighbour outside the radius (no weight:
// the shape of a lone particle).
TEST_F(Shapes, FitIsThePlainFitBitForBit) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> offset(-0.055f, 0.055f), squeeze(0.05f, 1.0f);
    const float r = 0.05f;
    for (int count = 1; count <= 70; ++count) {
        SCOPED_TRACE(count);
        for (_particle* q : all) sheet::destroyParticle(q);
        all.clear();
        const float thin = squeeze(random);
        for (int k = 0; k < count; ++k) add(0.5f + offset(random), 0.5f + thin * offset(random));
        if (count > 3) all[2]->pos[0] = all[1]->pos[0], all[2]->pos[1] = all[1]->pos[1];
        const float centre[2] = {0.5f + 0.3f * offset(random), 0.5f};
        const _OBB fitted = buildOBB(all, centre, r), plain = plainFit(all, centre, r);
        EXPECT_EQ(std::memcmp(&fitted, &plain, sizeof(_OBB)), 0);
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

// The per-step fits take a neighbour when its float length, the float of
// the square root of the double of its squared float offset, is below r;
// they decide most neighbours on the float squares alone and leave those
// close to the radius to the double test. Around particles all over the
// tank, the neighbours whose squared lengths lie closest to the bound on
// either side (found among positions a few float steps apart), in every
// lane of a group and past the ends of runs, must be taken exactly as the
// one-at-a-time gather takes them.
TEST_F(Shapes, NeighboursAtTheRadiusAreTakenAsTheDoubleTestTakesThem) {
    const float r = 2.0f * static_cast<float>(1.0 / bins.n);  // the fits' radius
    const auto taken = [r](float ox, float oy) {
        return static_cast<float>(std::sqrt(static_cast<double>(ox) * ox + static_cast<double>(oy) * oy)) < r;
    };
    int float_misjudges = 0;  // pairs a test on the float squares alone gets wrong
    for (const float c : {0.0625f, 0.3f, 0.8125f}) {
        _particle* centre = add(c, c + 0.01f);
        const float cx = centre->pos[0], cy = centre->pos[1];
        for (int a = 0; a < 12; ++a) {
            const double angle = 0.5236 * a + 0.1;
            const float x0 = static_cast<float>(cx + r * std::cos(angle));
            const float y0 = static_cast<float>(cy + r * std::sin(angle));
            // The closest inside and the closest outside on a patch of
            // float positions about the circle.
            double inside = 0.0, outside = 1e9;
            float in_at[2] = {cx, cy}, out_at[2] = {cx, cy};
            float x = x0;
            for (int i = 0; i < 16; ++i) x = std::nextafter(x, -1.0f);
            for (int i = 0; i < 33; ++i, x = std::nextafter(x, 2.0f)) {
                float y = y0;
                for (int j = 0; j < 16; ++j) y = std::nextafter(y, -1.0f);
                for (int j = 0; j < 33; ++j, y = std::nextafter(y, 2.0f)) {
                    const float ox = x - cx, oy = y - cy;
                    const double r2 = static_cast<double>(ox) * ox + static_cast<double>(oy) * oy;
                    if (taken(ox, oy) ? r2 > inside : r2 < outside) {
                        (taken(ox, oy) ? inside : outside) = r2;
                        float* at = taken(ox, oy) ? in_at : out_at;
                        at[0] = x;
                        at[1] = y;
                    }
                }
            }
            for (const float* at : {in_at, out_at}) {
                add(at[0], at[1]);
                const float ox = at[0] - cx, oy = at[1] - cy;
                const float r2 = ox * ox + oy * oy;
                float_misjudges += (r2 < r * r) != taken(ox, oy) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(float_misjudges, 0);  // the fixture holds the cases that need the double test
    build();
    for (_particle* q : all) {
        const _OBB alone = buildNearbyOBB(&bins, q, r);
        ASSERT_EQ(std::memcmp(&alone, &q->obb, sizeof(_OBB)), 0) << q->pos[0] << ", " << q->pos[1];
    }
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
