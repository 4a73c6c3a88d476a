// Pressure projection: IC(0)-preconditioned conjugate gradients on the
// liquid cells, in single precision.
#include "pressure/solver.h"

#include <algorithm>
#include <cmath>

#include "core/alloc2d.h"
#include "core/particle.h"
#include "pressure/solver_internal.h"

namespace {

// 1: an air neighbour of a liquid cell holds the ghost pressure
// (L[air] / L[liquid]) * p[liquid], which puts p = 0 on the interpolated
// surface; 0: it holds 0 at its own centre.
char subcell = 1;
int last_iterations = 0;

// Convergence bound on the mean squared residual over all n^2 cells.
constexpr double residual_tolerance = 1e-6;

bool isFluid(char** A, int i, int j, int n) { return i >= 0 && i < n && j >= 0 && j < n && A[i][j] == FLUID; }

// Negative ratio of the liquid values across the surface: the factor that
// turns a liquid cell's pressure into its air neighbour's ghost pressure.
// L[m] < 0 in a liquid cell, so the min only guards the division.
double ghostRatio(float** L, int i, int j, int ni, int nj) {
    return static_cast<double>(L[ni][nj]) / std::min(1e-6, static_cast<double>(L[i][j]));
}

// Dot product over the liquid cells, single precision, row order.
float dot(char** A, float** a, float** b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (A[i][j] == FLUID) sum += a[i][j] * b[i][j];
    return sum;
}

void copy(float** from, float** to, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) to[i][j] = from[i][j];
}

void fill(float** to, float value, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) to[i][j] = value;
}

}  // namespace

namespace solver {
namespace internal {

void compute_Ax(char** A, float** L, float** x, float** out, int n) {
    const float delta = static_cast<float>(1.0 / (n * n));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) {
                out[i][j] = 0.0f;
                continue;
            }
            // A neighbour across the box edge clamps to the cell itself and
            // so acts like a wall.
            const int nb[4][2] = {{std::min(i + 1, n - 1), j},
                                  {std::max(i - 1, 0), j},
                                  {i, std::min(j + 1, n - 1)},
                                  {i, std::max(j - 1, 0)}};
            double sum = 4.0 * x[i][j];
            for (const auto& c : nb) {
                const char flag = A[c[0]][c[1]];
                float g = 0.0f;
                if (flag == FLUID)
                    g = x[c[0]][c[1]];
                else if (flag == WALL)
                    g = x[i][j];
                else if (subcell)
                    g = static_cast<float>(ghostRatio(L, i, j, c[0], c[1]) * x[i][j]);
                sum -= g;
            }
            out[i][j] = static_cast<float>(sum / delta);
        }
    }
}

void buildPreconditioner(char** A, float** L, float** P, int n) {
    fill(P, 0.0f, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) continue;
            // Diagonal of the unscaled matrix (matrix / n^2).
            float t = 4.0f;
            const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            for (const auto& c : nb) {
                const bool inside = c[0] >= 0 && c[0] < n && c[1] >= 0 && c[1] < n;
                if (!inside || A[c[0]][c[1]] == WALL)
                    t -= 1.0f;
                else if (A[c[0]][c[1]] == AIR && subcell)
                    t = static_cast<float>(t - ghostRatio(L, i, j, c[0], c[1]));
            }
            // Plain IC(0): only the couplings to the already factored left and
            // lower liquid neighbours (each -1) reduce the pivot.
            const float left = isFluid(A, i - 1, j, n) ? -P[i - 1][j] : 0.0f;
            const float below = isFluid(A, i, j - 1, n) ? -P[i][j - 1] : 0.0f;
            float e = t - left * left - below * below;
            // A pivot eaten away by the couplings would make the factor blow
            // up; the diagonal keeps it usable.
            if (e < 0.25f * t) e = t;
            P[i][j] = 1.0f / std::sqrt(e);
        }
    }
}

void applyPreconditioner(float** z, float** r, float** P, char** A, int n) {
    static float** q = alloc2D<float>(n);
    fill(q, 0.0f, n);
    // Forward substitution with the lower factor (couplings -1 to the left
    // and lower liquid neighbours).
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) continue;
            float t = r[i][j];
            if (isFluid(A, i - 1, j, n)) t += P[i - 1][j] * q[i - 1][j];
            if (isFluid(A, i, j - 1, n)) t += P[i][j - 1] * q[i][j - 1];
            q[i][j] = t * P[i][j];
        }
    }
    // Backward substitution with its transpose.
    for (int i = n - 1; i >= 0; --i) {
        for (int j = n - 1; j >= 0; --j) {
            if (A[i][j] != FLUID) continue;
            float t = q[i][j];
            if (isFluid(A, i + 1, j, n)) t += P[i][j] * z[i + 1][j];
            if (isFluid(A, i, j + 1, n)) t += P[i][j] * z[i][j + 1];
            z[i][j] = t * P[i][j];
        }
    }
}

void op(char** A, float** a, float** b, float** out, float alpha, int n) {
    static float** tmp = alloc2D<float>(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) tmp[i][j] = A[i][j] == FLUID ? a[i][j] + alpha * b[i][j] : 0.0f;
    copy(tmp, out, n);
}

void conjGrad(char** A, float** P, float** L, float** x, float** b, int n) {
    static float** r = alloc2D<float>(n);
    static float** z = alloc2D<float>(n);
    static float** s = alloc2D<float>(n);
    const int cells = n * n;
    fill(x, 0.0f, n);
    copy(b, r, n);
    applyPreconditioner(z, r, P, A, n);
    copy(z, s, n);
    float rho = dot(A, z, r, n);
    last_iterations = 0;
    for (int it = 0; it < cells; ++it) {
        // A zero rho (right-hand side 0 on every liquid cell, or no liquid
        // cell at all) means x = 0 already solves the system; a zero sigma
        // gives no step. Either way alpha would be 0/0 and poison x.
        if (rho == 0.0f) break;
        compute_Ax(A, L, s, z, n);
        const float sigma = dot(A, z, s, n);
        if (sigma == 0.0f) break;
        const float alpha = rho / sigma;
        op(A, x, s, x, alpha, n);
        op(A, r, z, r, -alpha, n);
        ++last_iterations;
        // The mean is over all n^2 cells, not just the liquid ones.
        const float mean = dot(A, r, r, n) / static_cast<float>(cells);
        if (static_cast<double>(mean) < residual_tolerance) break;
        applyPreconditioner(z, r, P, A, n);
        const float rho_new = dot(A, z, r, n);
        op(A, z, s, s, rho_new / rho, n);
        rho = rho_new;
    }
}

}  // namespace internal

void setSubcell(int value) { subcell = static_cast<char>(value); }

int lastIterations() { return last_iterations; }

float solve(char** A, float** L, float** p, float** d, int n) {
    static float** P = alloc2D<float>(n);
    static float** r = alloc2D<float>(n);
    // The system is (negative Laplacian) p = -divergence.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) d[i][j] = -d[i][j];
    internal::buildPreconditioner(A, L, P, n);
    internal::conjGrad(A, P, L, p, d, n);
    internal::compute_Ax(A, L, p, r, n);
    internal::op(A, d, r, r, -1.0f, n);
    return static_cast<float>(std::sqrt(static_cast<double>(dot(A, r, r, n))) / (n * n));
}

}  // namespace solver
