// The 2 x 2 singular value decomposition, step for step as GSL computes it.
//
// GSL's gsl_linalg_SV_decomp bidiagonalises the matrix with Householder
// reflections, unpacks U and V from them, and then diagonalises the 2 x 2
// bidiagonal block (d0 f; 0 d1) by its direct two-sided rotation until the
// off-diagonal element is negligible. For a 2 x 2 matrix most of that
// machinery reduces to a handful of products; what follows performs the
// same floating-point operations in the same order, with the same operand
// values, so every rounding is the same. Sums that look redundant (0.0 + x,
// 1.0 * x) are kept where GSL forms them, because 0.0 + x turns a -0 into
// +0. Square roots and hypot are the same correctly rounded instruction and
// the same libm function GSL calls. The file is compiled without fused
// multiply-adds, as GSL's library is, whatever the target (CMakeLists.txt).
#include "sheet/svd2.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include <cmath>
#include <cstring>

namespace sheet {

// Squared lengths well inside the double range carry a relative error of at
// most 3 2^-53, and hypot one of at most an ulp (any library's is far
// within 2^-45); so where the squared lengths differ by a relative 2^-40,
// their order is that of the two hypots, and only closer pairs need the
// hypots themselves.
bool hypotLess(double a, double b, double c, double d) {
    constexpr double lo = 0x1p-900, hi = 0x1p900, margin = 0x1p-40;
    const double x = a * a + b * b, y = c * c + d * d;
    if (x >= lo && x <= hi && y >= lo && y <= hi) {
        if (x < y - y * margin) return true;
        if (x > y + y * margin) return false;
    }
    return std::hypot(a, b) < std::hypot(c, d);
}

namespace {

// GSL's machine constants (gsl_machine.h).
constexpr double dbl_epsilon = 2.2204460492503131e-16;
constexpr double dbl_min = 2.2250738585072014e-308;
constexpr double sqrt_dbl_min = 1.4916681462400413e-154;
constexpr double sqrt_dbl_max = 1.3407807929942596e+154;
// GSL gives up after 100 N sweeps.
constexpr int most_sweeps = 200;

// GSL_SIGN: +1 for zero of either sign.
double signOf(double x) { return x >= 0.0 ? 1.0 : -1.0; }

// gsl_linalg_givens: the rotation (c, s) that takes (a, b) to (|v|, 0).
void givens(double a, double b, double& c, double& s) {
    if (b == 0) {
        c = 1;
        s = 0;
    } else if (std::fabs(b) > std::fabs(a)) {
        const double t = -a / b;
        const double s1 = 1.0 / std::sqrt(1 + t * t);
        s = s1;
        c = s1 * t;
    } else {
        const double t = -b / a;
        const double c1 = 1.0 / std::sqrt(1 + t * t);
        c = c1;
        s = c1 * t;
    }
}

// The rotation that makes the columns of (d0 f0; 0 d1) orthogonal, with
// GSL's rescaling of extreme entries.
void createSchur(double d0, double f0, double d1, double& c, double& s) {
    double apq = 2.0 * d0 * f0;
    if (d0 == 0 || f0 == 0) {
        c = 1.0;
        s = 0.0;
        return;
    }
    if (std::fabs(d0) < sqrt_dbl_min || std::fabs(d0) > sqrt_dbl_max || std::fabs(f0) < sqrt_dbl_min ||
        std::fabs(f0) > sqrt_dbl_max || std::fabs(d1) < sqrt_dbl_min || std::fabs(d1) > sqrt_dbl_max) {
        int d0_exp, f0_exp;
        std::frexp(d0, &d0_exp);
        std::frexp(f0, &f0_exp);
        const double scale = std::ldexp(1.0, -(d0_exp + f0_exp) / 4);
        d0 *= scale;
        f0 *= scale;
        d1 *= scale;
        apq = 2.0 * d0 * f0;
    }
    if (apq != 0.0) {
        double t;
        const double tau = (f0 * f0 + (d1 + d0) * (d1 - d0)) / apq;
        if (tau >= 0.0)
            t = 1.0 / (tau + std::hypot(1.0, tau));
        else
            t = -1.0 / (-tau + std::hypot(1.0, tau));
        c = 1.0 / std::hypot(1.0, t);
        s = t * c;
    } else {
        c = 1.0;
        s = 0.0;
    }
}

// The row-major 2 x 2 matrix m times the rotation (c s; -s c), row by row.
void rotateColumns(double* m, double c, double s) {
    for (int i = 0; i < 2; ++i) {
        const double mp = m[2 * i], mq = m[2 * i + 1];
        m[2 * i] = c * mp - s * mq;
        m[2 * i + 1] = s * mp + c * mq;
    }
}

void swapColumns(double* m) {
    for (int i = 0; i < 2; ++i) {
        const double t = m[2 * i];
        m[2 * i] = m[2 * i + 1];
        m[2 * i + 1] = t;
    }
}

// One sweep over the bidiagonal block (d0 f; 0 d1), accumulating the left
// rotations into u and the right ones into v (GSL's svd2).
void sweep(double& d0, double& f, double& d1, double* u, double* v) {
    double c, s;
    if (d0 == 0.0) {
        // (0 f; 0 d1) to (d 0; 0 0) up to a swap of the columns.
        const double f0 = f;
        givens(f0, d1, c, s);
        d0 = c * f0 - s * d1;
        f = s * f0 + c * d1;
        d1 = 0.0;
        rotateColumns(u, c, s);
        swapColumns(v);
    } else if (d1 == 0.0) {
        const double f0 = f;
        givens(d0, f0, c, s);
        d0 = d0 * c - f0 * s;
        f = 0.0;
        rotateColumns(v, c, s);
    } else {
        createSchur(d0, f, d1, c, s);
        double a11 = c * d0 - s * f;
        double a21 = -s * d1;
        double a12 = s * d0 + c * f;
        double a22 = c * d1;
        rotateColumns(v, c, s);
        // The column of the larger norm first.
        if (hypotLess(a11, a21, a12, a22)) {
            double t = a11;
            a11 = a12;
            a12 = t;
            t = a21;
            a21 = a22;
            a22 = t;
            swapColumns(v);
        }
        givens(a11, a21, c, s);
        d0 = c * a11 - s * a21;
        f = c * a12 - s * a22;
        d1 = s * a12 + c * a22;
        rotateColumns(u, c, s);
    }
}

// GSL's chop_small_elements for one off-diagonal element.
void chop(double d0, double& f, double d1) {
    if (std::fabs(f) < dbl_epsilon * (std::fabs(d0) + std::fabs(d1))) f = 0.0;
}

}  // namespace

bool singularDecomposition2x2Steps(const double* m, double* u, double* v, double* s) {
    double a00 = m[0], a01 = m[1], a10 = m[2], a11 = m[3];

    // Bidiagonalisation. The reflection of the first column, (a00, a10) to
    // (beta, 0), keeps its vector (1, a10 / (a00 - beta)) in a10 and is
    // applied to the second column through GSL's BLAS products; the
    // reflection of the one-element row beyond the diagonal is the
    // identity.
    double tau = 0.0;
    const double xnorm = std::fabs(a10);
    if (!(xnorm == 0)) {
        const double alpha = a00;
        const double beta = -signOf(alpha) * std::hypot(alpha, xnorm);
        tau = (beta - alpha) / beta;
        const double shift = alpha - beta;
        if (std::fabs(shift) > dbl_min) {
            a10 *= 1.0 / shift;
        } else {
            a10 *= dbl_epsilon / shift;
            a10 *= 1.0 / dbl_epsilon;
        }
        a00 = beta;
        if (!(tau == 0.0)) {
            // work = A^T v (dgemv, terms with a zero factor of v skipped),
            // then A -= tau v work^T (dger).
            const double one = 1.0;
            double work = 0.0 + one * a01;
            if (a10 != 0.0) work += a10 * a11;
            const double minus_tau = -tau;
            a01 += work * (minus_tau * one);
            a11 += work * (minus_tau * a10);
        }
    }

    // Unpacking: the bidiagonal (d0 f; 0 d1), V the identity, and U the
    // first reflection applied to the identity.
    double d0 = a00, f = a01, d1 = a11;
    v[0] = 1.0;
    v[1] = 0.0;
    v[2] = 0.0;
    v[3] = 1.0;
    if (tau == 0) {
        u[0] = 1.0;
        u[1] = 0.0;
        u[2] = 0.0;
        u[3] = 1.0;
    } else {
        const double vi = a10;
        const double wj = 0.0 + 1.0 * vi;
        u[1] = -tau * wj;
        u[3] = 1.0 - tau * vi * wj;
        u[2] = -tau * vi;
        u[0] = 1.0 - tau;
    }

    // Diagonalisation of the block, rescaled while its largest entry is
    // outside the square roots of the double range.
    chop(d0, f, d1);
    int sweeps = 0;
    while (!(f == 0.0 || std::isnan(f))) {
        if (++sweeps > most_sweeps) {
            s[0] = d0;
            s[1] = d1;
            return false;
        }
        double norm = 0;
        const double entries[3] = {d0, d1, f};
        for (const double x : entries)
            if (std::fabs(x) > norm) norm = std::fabs(x);
        bool rescale = false;
        double scale = 1;
        if (norm > sqrt_dbl_max) {
            scale = norm / sqrt_dbl_max;
            rescale = true;
        } else if (norm < sqrt_dbl_min && norm > 0) {
            scale = norm / sqrt_dbl_min;
            rescale = true;
        }
        if (rescale) {
            const double inverse = 1.0 / scale;
            d0 *= inverse;
            d1 *= inverse;
            f *= inverse;
        }
        sweep(d0, f, d1, u, v);
        chop(d0, f, d1);
        if (rescale) {
            d0 *= scale;
            d1 *= scale;
            f *= scale;
        }
    }

    // Non-negative values by reflecting columns of V, then in descending
    // order.
    s[0] = d0;
    s[1] = d1;
    for (int j = 0; j < 2; ++j)
        if (s[j] < 0.0) {
            v[j] = -v[j];
            v[2 + j] = -v[2 + j];
            s[j] = -s[j];
        }
    if (s[1] > s[0]) {
        const double t = s[0];
        s[0] = s[1];
        s[1] = t;
        swapColumns(u);
        swapColumns(v);
    }
    return true;
}

bool singularDecomposition2x2(const double* m, double* u, double* v, double* s) {
    const bool converged = singularDecomposition2x2Steps(m, u, v, s);
    // A NaN among the results (from a non-finite entry, or from products of
    // huge entries that overflow) may carry another sign than GSL's; only there
    // GSL itself decomposes the matrix again. The sum is NaN wherever a
    // result is, and otherwise only where huge results overflow, which
    // merely costs the same call.
    const double all = ((u[0] + u[1]) + (u[2] + u[3])) + ((v[0] + v[1]) + (v[2] + v[3])) + (s[0] + s[1]);
    if (!std::isnan(all)) return converged;
    // GSL's default handler would end the program where it gives up.
    static const bool quiet = (gsl_set_error_handler_off(), true);
    (void)quiet;
    std::memcpy(u, m, 4 * sizeof(double));
    double work[2];
    gsl_matrix_view U = gsl_matrix_view_array(u, 2, 2);
    gsl_matrix_view V = gsl_matrix_view_array(v, 2, 2);
    gsl_vector_view S = gsl_vector_view_array(s, 2);
    gsl_vector_view W = gsl_vector_view_array(work, 2);
    return gsl_linalg_SV_decomp(&U.matrix, &V.matrix, &S.vector, &W.vector) == GSL_SUCCESS;
}

}  // namespace sheet
