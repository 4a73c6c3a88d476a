#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sheet/svd2.h"

namespace {

// What one decomposition gives: U, V, S (as GSL lays them out) and whether
// it converged.
struct Decomposition {
    double u[4], v[4], s[2];
    bool converged;
};

Decomposition fromGsl(const double* m) {
    static const bool quiet = (gsl_set_error_handler_off(), true);
    (void)quiet;
    Decomposition d;
    double work[2];
    std::memcpy(d.u, m, sizeof d.u);
    gsl_matrix_view A = gsl_matrix_view_array(d.u, 2, 2);
    gsl_matrix_view V = gsl_matrix_view_array(d.v, 2, 2);
    gsl_vector_view S = gsl_vector_view_array(d.s, 2);
    gsl_vector_view W = gsl_vector_view_array(work, 2);
    d.converged = gsl_linalg_SV_decomp(&A.matrix, &V.matrix, &S.vector, &W.vector) == GSL_SUCCESS;
    return d;
}

// decompose is singularDecomposition2x2 or its arithmetic alone.
using Routine = bool (*)(const double*, double*, double*, double*);
Decomposition fromOurs(Routine decompose, const double* m) {
    Decomposition d;
    // Poisoned, so that an output the routine forgets to write shows.
    std::memset(&d, 0x7f, sizeof d);
    d.converged = decompose(m, d.u, d.v, d.s);
    return d;
}

std::string bits(const double* x, int count) {
    std::ostringstream out;
    out.precision(17);
    for (int k = 0; k < count; ++k) {
        std::uint64_t b;
        std::memcpy(&b, &x[k], sizeof b);
        out << (k ? " " : "") << x[k] << " [" << std::hex << b << std::dec << "]";
    }
    return out.str();
}

bool identical(const Decomposition& x, const Decomposition& y) {
    return x.converged == y.converged && std::memcmp(x.u, y.u, sizeof x.u) == 0 &&
           std::memcmp(x.v, y.v, sizeof x.v) == 0 && std::memcmp(x.s, y.s, sizeof x.s) == 0;
}

// NaN in the same places and every other value bit for bit.
bool identicalButForNaNs(const Decomposition& x, const Decomposition& y) {
    const auto same = [](const double* p, const double* q, int n) {
        for (int i = 0; i < n; ++i)
            if (std::isnan(p[i]) != std::isnan(q[i]) || (!std::isnan(p[i]) && std::memcmp(&p[i], &q[i], 8) != 0))
                return false;
        return true;
    };
    return x.converged == y.converged && same(x.u, y.u, 4) && same(x.v, y.v, 4) && same(x.s, y.s, 2);
}

bool holdsNaN(const Decomposition& d) {
    for (int k = 0; k < 4; ++k)
        if (std::isnan(d.u[k]) || std::isnan(d.v[k])) return true;
    return std::isnan(d.s[0]) || std::isnan(d.s[1]);
}

std::string describe(const double* m, const Decomposition& gsl, const Decomposition& ours) {
    std::ostringstream out;
    out << "matrix " << bits(m, 4) << "\n  GSL  U " << bits(gsl.u, 4) << "\n  ours U " << bits(ours.u, 4)
        << "\n  GSL  V " << bits(gsl.v, 4) << "\n  ours V " << bits(ours.v, 4) << "\n  GSL  S " << bits(gsl.s, 2)
        << "\n  ours S " << bits(ours.s, 2) << "\n  converged " << gsl.converged << " / " << ours.converged;
    return out.str();
}

// Decomposes every matrix of the table (row-major, four doubles each) with
// GSL and with ours, and expects singularDecomposition2x2 to give GSL's
// bits, and its arithmetic alone GSL's bits wherever GSL's results hold no
// NaN and the same NaN places and other bits where they do; reports the
// first few matrices that differ. Returns how many of GSL's results held a
// NaN.
int expectSameAsGsl(const std::vector<double>& matrices, const char* what) {
    int differing = 0, steps_differing = 0, with_nan = 0;
    for (std::size_t k = 0; k + 4 <= matrices.size(); k += 4) {
        const double* m = &matrices[k];
        const Decomposition gsl = fromGsl(m);
        const Decomposition ours = fromOurs(sheet::singularDecomposition2x2, m);
        const Decomposition steps = fromOurs(sheet::singularDecomposition2x2Steps, m);
        const bool nan = holdsNaN(gsl);
        with_nan += nan;
        if (!identical(gsl, ours) && ++differing <= 3) ADD_FAILURE() << what << ": " << describe(m, gsl, ours);
        if (!(nan ? identicalButForNaNs(gsl, steps) : identical(gsl, steps)) && ++steps_differing <= 3)
            ADD_FAILURE() << what << ", arithmetic alone: " << describe(m, gsl, steps);
    }
    EXPECT_EQ(differing, 0) << what << ": of " << matrices.size() / 4;
    EXPECT_EQ(steps_differing, 0) << what << ", arithmetic alone: of " << matrices.size() / 4;
    return with_nan;
}

constexpr double dmax = std::numeric_limits<double>::max();
constexpr double dmin = std::numeric_limits<double>::min();
constexpr double denorm = std::numeric_limits<double>::denorm_min();

// Every 4-tuple of a set of edge values: zeros of both signs, units, the
// ends of the normal and subnormal ranges, GSL's rescaling thresholds (the
// square roots of the range), infinities and NaNs of both signs, so zero
// rows and columns, rank 1, diagonal, triangular and sign patterns all
// appear, and overflowing and non-finite matrices, whose NaN results
// singularDecomposition2x2 takes from GSL itself.
TEST(Svd2x2, EveryMatrixOfEdgeValuesIsGslsBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double sqrt_min = 1.4916681462400413e-154, sqrt_max = 1.3407807929942596e+154;
    const double values[] = {0.0,   -0.0, 1.0,     -1.0,       0.5,      3.0,      -7.25, 1e-160, 1e160, -1e-200, dmax,
                             -dmax, dmin, -denorm, 5 * denorm, sqrt_min, sqrt_max, inf,   -inf,   nan,   -nan};
    std::vector<double> table;
    for (double a : values)
        for (double b : values)
            for (double c : values)
                for (double d : values) table.insert(table.end(), {a, b, c, d});
    EXPECT_GT(expectSameAsGsl(table, "edge values"), 0);
}

// A random double of random sign whose binary exponent is uniform in
// [lo, hi].
double randomScaled(std::mt19937_64& random, int lo, int hi) {
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(lo, hi);
    const double x = std::ldexp(mantissa(random), exponent(random));
    return random() & 1 ? -x : x;
}

// General matrices: entries of one magnitude, entries spread over a few
// orders around a common magnitude anywhere in the double range, and
// entries of independent magnitudes (including subnormal ones).
TEST(Svd2x2, RandomMatricesOverTheWholeRangeAreGslsBitForBit) {
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> common(-1060, 1010);
    std::vector<double> same, spread, independent;
    for (int k = 0; k < 100000; ++k) {
        for (int e = 0; e < 4; ++e) same.push_back(unit(random));
        const int c = common(random);
        for (int e = 0; e < 4; ++e) spread.push_back(randomScaled(random, c - 8, c + 8));
        for (int e = 0; e < 4; ++e) independent.push_back(randomScaled(random, -1074, 1023));
    }
    expectSameAsGsl(same, "entries in (-1, 1)");
    expectSameAsGsl(spread, "entries around a common magnitude");
    expectSameAsGsl(independent, "entries of independent magnitudes");
}

// Structured matrices: rank 1 (x y^T, computed, so often only nearly
// singular), rank 1 plus a perturbation at the rounding level, diagonal
// and triangular ones, multiples of rotations and reflections, whose two
// singular values are equal, and ones whose values are nearly equal.
TEST(Svd2x2, StructuredMatricesAreGslsBitForBit) {
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(-M_PI, M_PI);
    std::uniform_int_distribution<int> magnitude(-40, 40);
    std::uniform_real_distribution<double> gap(-56.0, -28.0);
    std::vector<double> rank1, near, diagonal, triangular, equal, close;
    for (int k = 0; k < 20000; ++k) {
        const double x0 = unit(random), x1 = unit(random), y0 = unit(random), y1 = unit(random);
        const double scale = std::ldexp(1.0, magnitude(random));
        rank1.insert(rank1.end(), {scale * x0 * y0, scale * x0 * y1, scale * x1 * y0, scale * x1 * y1});
        const double e = 1e-16 * unit(random);
        near.insert(near.end(), {x0 * y0 + e, x0 * y1, x1 * y0, x1 * y1 - e});
        diagonal.insert(diagonal.end(), {scale * unit(random), 0.0, 0.0, unit(random)});
        const bool upper = random() & 1;
        const double off = unit(random);
        triangular.insert(triangular.end(), {x0, upper ? off : 0.0, upper ? 0.0 : off, y1});
        const double c = std::cos(angle(random)) * scale, s = std::sin(angle(random)) * scale;
        if (random() & 1)
            equal.insert(equal.end(), {c, -s, s, c});
        else
            equal.insert(equal.end(), {c, s, s, -c});
        equal.insert(equal.end(), {scale, 0.0, 0.0, scale});
        equal.insert(equal.end(), {-scale, 0.0, 0.0, scale});
        // Q diag(1, 1 + 2^g) P with g from -56 to -28: the sweep's two
        // columns about as long as each other, on either side of the point
        // where their squared lengths alone decide which is longer.
        const double s1 = scale * (1.0 + std::exp2(gap(random)));
        const double p = angle(random), q = angle(random);
        const double cp = std::cos(p), sp = std::sin(p), cq = std::cos(q), sq = std::sin(q);
        close.insert(close.end(), {scale * cq * cp - s1 * sq * sp, scale * cq * sp + s1 * sq * cp,
                                   -scale * sq * cp - s1 * cq * sp, -scale * sq * sp + s1 * cq * cp});
    }
    expectSameAsGsl(rank1, "rank 1");
    expectSameAsGsl(near, "nearly rank 1");
    expectSameAsGsl(diagonal, "diagonal");
    expectSameAsGsl(triangular, "triangular");
    expectSameAsGsl(equal, "equal singular values");
    expectSameAsGsl(close, "nearly equal singular values");
}

// The matrices the shape fits decompose: weighted covariances of a few
// float positions within a radius, summed in float as the fit sums them
// (so symmetric and positive semi-definite, down to a line or a point and
// a vanishing weight), from a spread of 0.02 of a cell up to the radius.
TEST(Svd2x2, CovariancesLikeTheFitsAreGslsBitForBit) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<float> offset(-1.0f, 1.0f), squeeze(0.0f, 1.0f), turn(-3.1416f, 3.1416f);
    std::uniform_int_distribution<int> count(1, 30);
    std::vector<double> covariances;
    for (int k = 0; k < 150000; ++k) {
        const float r = k % 3 ? 0.05f : 0.0125f;
        const float spread = r * std::pow(10.0f, -2.0f * squeeze(random));
        const float thin = k % 5 == 0 ? 0.0f : squeeze(random);
        const float c = std::cos(turn(random)), s = std::sin(turn(random));
        const int n = count(random);
        std::vector<float> xs, ys;
        for (int q = 0; q < n; ++q) {
            const float a = spread * offset(random), b = thin * spread * offset(random);
            xs.push_back(0.5f + c * a - s * b);
            ys.push_back(0.5f + s * a + c * b);
        }
        float C[4] = {0, 0, 0, 0}, W = 0;
        float mx = 0, my = 0;
        for (int q = 0; q < n; ++q) mx += xs[q], my += ys[q];
        mx /= n;
        my /= n;
        for (int q = 0; q < n; ++q) {
            const float o0 = xs[q] - mx, o1 = ys[q] - my;
            const float w = std::max(0.0f, 1.0f - (o0 * o0 + o1 * o1) / (r * r));
            C[0] += w * o0 * o0;
            C[1] += w * o0 * o1;
            C[2] += w * o1 * o0;
            C[3] += w * o1 * o1;
            W += w;
        }
        if (W != 0.0f)
            for (float& x : C) x /= W;
        covariances.insert(covariances.end(), {C[0], C[1], C[2], C[3]});
    }
    expectSameAsGsl(covariances, "fit covariances");
}

// The sweep's choice of its longer column decides most pairs by their
// squared lengths; for pairs of about the same length (down to a relative
// 2^-58, where the two hypots round alike or a unit apart), of every
// magnitude including the ends of the range, it must choose as the hypots
// do.
TEST(Svd2x2, LongerColumnIsTheHypotsChoice) {
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), turn(-M_PI, M_PI), gap(-58.0, -20.0);
    std::uniform_int_distribution<int> magnitude(-1070, 1020);
    int differing = 0;
    for (int k = 0; k < 400000; ++k) {
        const double scale = std::ldexp(1.0, k % 4 ? magnitude(random) / 20 : magnitude(random));
        const double a = scale * unit(random), b = scale * unit(random);
        const double t = turn(random), f = k % 8 ? 1.0 + std::exp2(gap(random)) : 1.0;
        const double c = (a * std::cos(t) - b * std::sin(t)) * f, d = (a * std::sin(t) + b * std::cos(t)) * f;
        const bool expected = std::hypot(a, b) < std::hypot(c, d);
        if (sheet::hypotLess(a, b, c, d) != expected && ++differing <= 3)
            ADD_FAILURE() << a << " " << b << " " << c << " " << d;
        if (sheet::hypotLess(c, d, a, b) != (std::hypot(c, d) < std::hypot(a, b))) ++differing;
    }
    EXPECT_EQ(differing, 0);
}

// The shape fits sort GSL's values in descending order once more; the SVD
// has left them so, so that sort must leave every output as it is (which is
// why the fit need not repeat it).
TEST(Svd2x2, GslsValuesNeedNoFurtherSort) {
    std::mt19937_64 random(3);
    for (int k = 0; k < 50000; ++k) {
        double m[4];
        for (double& x : m) x = randomScaled(random, -30, 30);
        if (k % 2) m[2] = m[1];
        Decomposition d = fromGsl(m);
        ASSERT_TRUE(d.converged);
        const Decomposition before = d;
        gsl_vector_view S = gsl_vector_view_array(d.s, 2);
        gsl_matrix_view V = gsl_matrix_view_array(d.v, 2, 2);
        ASSERT_EQ(gsl_eigen_symmv_sort(&S.vector, &V.matrix, GSL_EIGEN_SORT_VAL_DESC), GSL_SUCCESS);
        ASSERT_TRUE(identical(before, d)) << bits(m, 4);
    }
}

// The results themselves: a known decomposition, non-negative descending
// values and orthogonal factors that give the matrix back.
TEST(Svd2x2, DecomposesTheMatrix) {
    {
        const double m[4] = {0.0, 2.0, -3.0, 0.0};
        double u[4], v[4], s[2];
        ASSERT_TRUE(sheet::singularDecomposition2x2(m, u, v, s));
        EXPECT_EQ(s[0], 3.0);
        EXPECT_EQ(s[1], 2.0);
    }
    std::mt19937_64 random(8);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int k = 0; k < 1000; ++k) {
        const double m[4] = {unit(random), unit(random), unit(random), unit(random)};
        double u[4], v[4], s[2];
        ASSERT_TRUE(sheet::singularDecomposition2x2(m, u, v, s));
        EXPECT_GE(s[0], s[1]);
        EXPECT_GE(s[1], 0.0);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                const double back = u[2 * i] * s[0] * v[2 * j] + u[2 * i + 1] * s[1] * v[2 * j + 1];
                EXPECT_NEAR(back, m[2 * i + j], 1e-14);
                EXPECT_NEAR(u[i] * u[j] + u[2 + i] * u[2 + j], i == j, 1e-14);
                EXPECT_NEAR(v[i] * v[j] + v[2 + i] * v[2 + j], i == j, 1e-14);
            }
    }
}

}  // namespace
