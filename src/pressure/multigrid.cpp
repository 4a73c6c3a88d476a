// Multigrid-preconditioned conjugate gradients for the pressure.
//
// The finest level is the solve's matrix itself, unscaled (times n^2 in the
// outer iteration): per liquid cell a diagonal and couplings of 1 to its
// liquid neighbours east and north. Each coarser level joins 2 x 2 cells and
// takes the Galerkin product of the finer matrix with piecewise-constant
// transfers: a coarse diagonal is the sum of its children's diagonals less
// twice the couplings inside the block, a coarse coupling the sum of the
// couplings that cross between two blocks. That keeps every level symmetric
// and positive definite wherever the liquid touches air, follows the liquid
// and the walls exactly (no geometry to rebuild per level), and makes the
// ghost pressures at the surface part of the coarse matrices.
//
// The cycle smooths with red-black Gauss-Seidel, red then black going down
// and black then red coming up, with the coarsest level smoothed forward and
// back; so the cycle is a symmetric operator and a valid preconditioner for
// conjugate gradients. Every pass runs over rows in a parallel loop: a red
// or black sweep writes only cells of its own colour and reads only the
// other colour, and sums are taken per row and added in row order, so the
// result does not depend on the number of threads.
#include "pressure/multigrid.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parallel.h"
#include "core/particle.h"
#include "core/world.h"

namespace {

// Convergence bound on the mean squared residual over all n^2 cells, the
// bound of the incomplete-Cholesky solve.
constexpr double residual_tolerance = 1e-6;
// Sweeps of each colour before and after the coarse correction, and on the
// coarsest level.
constexpr int smoothing_sweeps = 2;
constexpr int coarsest_sweeps = 8;
// The coarse correction is added 1.6 times over. A piecewise-constant coarse
// value is flatter than the error it stands for, so a plain correction
// undershoots, and more so with every level; the over-correction keeps the
// iteration count at 4-7 from grid 40 to 256 (13-16 with a plain one at 256;
// 1.8 gives a little less but sits closer to the weight 2 at which the
// cycle stops being a positive definite preconditioner). A constant weight
// keeps the cycle symmetric.
constexpr double coarse_weight = 1.6;

int rowGrain(int n) { return brisel::row_grain(n); }

struct Level {
    int n = 0;
    // Indexed i * n + j; diag 0 marks a cell outside the system.
    std::vector<double> diag, east, north;
    std::vector<double> x, b, r;
    // Per row i, the cells of the system lie in [lo[i], hi[i]): the liquid
    // is a small part of a fine grid, so the passes skip the rest. Outside
    // these spans every vector stays 0.
    std::vector<int> lo, hi;

    void resize(int cells) {
        n = cells;
        const std::size_t size = static_cast<std::size_t>(n) * n;
        for (std::vector<double>* v : {&diag, &east, &north, &x, &b, &r}) v->assign(size, 0.0);
    }

    void findSpans() {
        lo.assign(static_cast<std::size_t>(n), 0);
        hi.assign(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            int first = n, last = -1;
            for (int j = 0; j < n; ++j)
                if (diag[i * n + j] > 0.0) {
                    first = std::min(first, j);
                    last = j;
                }
            if (last >= 0) {
                lo[i] = first;
                hi[i] = last + 1;
            }
        }
    }

    // (matrix v) at cell k = i * n + j.
    double apply(const std::vector<double>& v, int i, int j) const {
        const int k = i * n + j;
        double sum = diag[k] * v[k];
        if (i + 1 < n) sum -= east[k] * v[k + n];
        if (i > 0) sum -= east[k - n] * v[k - n];
        if (j + 1 < n) sum -= north[k] * v[k + 1];
        if (j > 0) sum -= north[k - 1] * v[k - 1];
        return sum;
    }

    // One Gauss-Seidel sweep over the cells with (i + j) % 2 == colour.
    void sweep(int colour) {
        brisel::parallel_for(
            n,
            [&](int i) {
                const int start = lo[i] + (i + lo[i] + colour) % 2;
                for (int j = start; j < hi[i]; j += 2) {
                    const int k = i * n + j;
                    if (diag[k] <= 0.0) continue;
                    double sum = b[k];
                    if (i + 1 < n) sum += east[k] * x[k + n];
                    if (i > 0) sum += east[k - n] * x[k - n];
                    if (j + 1 < n) sum += north[k] * x[k + 1];
                    if (j > 0) sum += north[k - 1] * x[k - 1];
                    x[k] = sum / diag[k];
                }
            },
            rowGrain(n));
    }

    void residual() {
        brisel::parallel_for(
            n,
            [&](int i) {
                for (int j = lo[i]; j < hi[i]; ++j) {
                    const int k = i * n + j;
                    r[k] = diag[k] > 0.0 ? b[k] - apply(x, i, j) : 0.0;
                }
            },
            rowGrain(n));
    }
};

// The coarse matrix of fine: the Galerkin product with 2 x 2 blocks.
void coarsen(const Level& fine, Level& coarse) {
    const int nf = fine.n;
    coarse.resize((nf + 1) / 2);
    const int nc = coarse.n;
    brisel::parallel_for(
        nc,
        [&](int I) {
            for (int J = 0; J < nc; ++J) {
                double diag = 0, east = 0, north = 0;
                for (int di = 0; di < 2; ++di)
                    for (int dj = 0; dj < 2; ++dj) {
                        const int i = 2 * I + di, j = 2 * J + dj;
                        if (i >= nf || j >= nf) continue;
                        const int k = i * nf + j;
                        diag += fine.diag[k];
                        // A coupling inside the block counts twice against
                        // the diagonal; one leaving it joins two blocks.
                        if (i + 1 < nf) {
                            if (di == 0)
                                diag -= 2.0 * fine.east[k];
                            else
                                east += fine.east[k];
                        }
                        if (j + 1 < nf) {
                            if (dj == 0)
                                diag -= 2.0 * fine.north[k];
                            else
                                north += fine.north[k];
                        }
                    }
                const int k = I * nc + J;
                // A block whose cells are all outside has nothing; a block
                // whose liquid touches no air nor a neighbour (a sealed
                // pocket) has a zero pivot and is left out too.
                coarse.diag[k] = diag > 1e-12 ? diag : 0.0;
                coarse.east[k] = I + 1 < nc ? east : 0.0;
                coarse.north[k] = J + 1 < nc ? north : 0.0;
            }
        },
        rowGrain(nc));
}

struct MultigridScratch {
    std::vector<Level> levels;
    std::vector<double> x, r, z, s, q, row_sums;
};

// Sum over rows of f(i), each row's part in a row of its own, then in row
// order: the same sum on any number of threads.
template <class Row>
double sumRows(MultigridScratch& m, int n, Row&& row) {
    m.row_sums.assign(static_cast<std::size_t>(n), 0.0);
    brisel::parallel_for(n, [&](int i) { m.row_sums[i] = row(i); }, rowGrain(n));
    double sum = 0.0;
    for (double part : m.row_sums) sum += part;
    return sum;
}

// x of level l approximates its matrix^-1 b, from x = 0.
void cycle(std::vector<Level>& levels, std::size_t l) {
    Level& level = levels[l];
    std::fill(level.x.begin(), level.x.end(), 0.0);
    if (l + 1 == levels.size()) {
        for (int s = 0; s < coarsest_sweeps; ++s) {
            level.sweep(0);
            level.sweep(1);
        }
        for (int s = 0; s < coarsest_sweeps; ++s) {
            level.sweep(1);
            level.sweep(0);
        }
        return;
    }
    for (int s = 0; s < smoothing_sweeps; ++s) {
        level.sweep(0);
        level.sweep(1);
    }
    level.residual();
    Level& coarse = levels[l + 1];
    const int nf = level.n, nc = coarse.n;
    brisel::parallel_for(
        nc,
        [&](int I) {
            for (int J = coarse.lo[I]; J < coarse.hi[I]; ++J) {
                double sum = 0.0;
                for (int i = 2 * I; i < std::min(2 * I + 2, nf); ++i)
                    for (int j = 2 * J; j < std::min(2 * J + 2, nf); ++j) sum += level.r[i * nf + j];
                coarse.b[I * nc + J] = coarse.diag[I * nc + J] > 0.0 ? sum : 0.0;
            }
        },
        rowGrain(nc));
    cycle(levels, l + 1);
    brisel::parallel_for(
        nf,
        [&](int i) {
            for (int j = level.lo[i]; j < level.hi[i]; ++j)
                if (level.diag[i * nf + j] > 0.0) level.x[i * nf + j] += coarse_weight * coarse.x[(i / 2) * nc + j / 2];
        },
        rowGrain(nf));
    for (int s = 0; s < smoothing_sweeps; ++s) {
        level.sweep(1);
        level.sweep(0);
    }
}

// The finest level from the flags and liquid values, with the couplings of
// the incomplete-Cholesky solve's matrix.
void buildFinest(Level& level, char** A, float** L, int n, int subcell) {
    level.resize(n);
    brisel::parallel_for(
        n,
        [&](int i) {
            for (int j = 0; j < n; ++j) {
                if (A[i][j] != FLUID) continue;
                const int k = i * n + j;
                double diag = 4.0;
                // A neighbour across the box edge is the cell itself: a
                // closed side, as a wall is.
                const int nb[4][2] = {{std::min(i + 1, n - 1), j},
                                      {std::max(i - 1, 0), j},
                                      {i, std::min(j + 1, n - 1)},
                                      {i, std::max(j - 1, 0)}};
                for (const auto& o : nb) {
                    const char flag = A[o[0]][o[1]];
                    const bool self = o[0] == i && o[1] == j;
                    if (self || flag == WALL)
                        diag -= 1.0;
                    else if (flag != FLUID && subcell)
                        diag -= static_cast<double>(L[o[0]][o[1]]) / std::min(1e-6, static_cast<double>(L[i][j]));
                }
                level.diag[k] = diag;
                if (i + 1 < n && A[i + 1][j] == FLUID) level.east[k] = 1.0;
                if (j + 1 < n && A[i][j + 1] == FLUID) level.north[k] = 1.0;
            }
        },
        rowGrain(n));
}

}  // namespace

namespace multigrid {

int levels(int n) {
    int count = 1;
    while (n > 2) {
        n = (n + 1) / 2;
        ++count;
    }
    return count;
}

float solve(brisel::World& w, char** A, float** L, float** p, float** d, int n) {
    MultigridScratch& m = w.scratch.get<MultigridScratch>();
    const int depth = levels(n);
    m.levels.resize(static_cast<std::size_t>(depth));
    buildFinest(m.levels[0], A, L, n, w.subcell);
    m.levels[0].findSpans();
    for (int l = 1; l < depth; ++l) {
        coarsen(m.levels[l - 1], m.levels[l]);
        m.levels[l].findSpans();
    }
    Level& finest = m.levels[0];
    const std::size_t size = static_cast<std::size_t>(n) * n;
    // The outer iteration uses the matrix of the incomplete-Cholesky solve,
    // the finest level divided by delta = 1/n^2 as a float.
    const double scale = 1.0 / static_cast<double>(static_cast<float>(1.0 / (n * n)));
    const int grain = rowGrain(n);

    // The system is (negative Laplacian) p = -divergence, on liquid cells.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) d[i][j] = -d[i][j];
    for (std::vector<double>* v : {&m.x, &m.r, &m.z, &m.s, &m.q}) v->assign(size, 0.0);
    brisel::parallel_for(
        n,
        [&](int i) {
            for (int j = 0; j < n; ++j)
                if (finest.diag[i * n + j] > 0.0) m.r[i * n + j] = d[i][j];
        },
        grain);

    // z = (cycle) r, with the cycle's answer rescaled to the outer matrix.
    auto precondition = [&]() {
        finest.b = m.r;
        cycle(m.levels, 0);
        brisel::parallel_for(
            n,
            [&](int i) {
                for (int j = finest.lo[i]; j < finest.hi[i]; ++j) m.z[i * n + j] = finest.x[i * n + j] / scale;
            },
            grain);
    };
    auto dot = [&](const std::vector<double>& a, const std::vector<double>& b) {
        return sumRows(m, n, [&](int i) {
            double sum = 0.0;
            for (int j = finest.lo[i]; j < finest.hi[i]; ++j) sum += a[i * n + j] * b[i * n + j];
            return sum;
        });
    };

    precondition();
    m.s = m.z;
    double rho = dot(m.z, m.r);
    const int most = std::max(100, n);
    int iterations = 0;
    const double cells = static_cast<double>(n) * n;
    if (dot(m.r, m.r) / cells >= residual_tolerance) {
        for (int it = 0; it < most; ++it) {
            // Zero rho or sigma: x = 0 (or the current x) already solves
            // the system, and a step would be 0/0.
            if (rho == 0.0) break;
            brisel::parallel_for(
                n,
                [&](int i) {
                    for (int j = finest.lo[i]; j < finest.hi[i]; ++j)
                        m.q[i * n + j] = finest.diag[i * n + j] > 0.0 ? scale * finest.apply(m.s, i, j) : 0.0;
                },
                grain);
            const double sigma = dot(m.q, m.s);
            if (sigma == 0.0) break;
            const double alpha = rho / sigma;
            brisel::parallel_for(
                n,
                [&](int i) {
                    for (int j = i * n + finest.lo[i]; j < i * n + finest.hi[i]; ++j) {
                        m.x[j] += alpha * m.s[j];
                        m.r[j] -= alpha * m.q[j];
                    }
                },
                grain);
            ++iterations;
            if (dot(m.r, m.r) / cells < residual_tolerance) break;
            precondition();
            const double rho_new = dot(m.z, m.r);
            const double beta = rho_new / rho;
            brisel::parallel_for(
                n,
                [&](int i) {
                    for (int j = i * n + finest.lo[i]; j < i * n + finest.hi[i]; ++j) m.s[j] = m.z[j] + beta * m.s[j];
                },
                grain);
            rho = rho_new;
        }
    }
    w.cg_iterations = iterations;

    // The pressure as floats, and the residual of that pressure.
    brisel::parallel_for(
        n,
        [&](int i) {
            for (int j = 0; j < n; ++j) {
                const int k = i * n + j;
                p[i][j] = finest.diag[k] > 0.0 ? static_cast<float>(m.x[k]) : 0.0f;
                m.s[k] = p[i][j];
            }
        },
        grain);
    const double squares = sumRows(m, n, [&](int i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            if (finest.diag[i * n + j] <= 0.0) continue;
            const double e = d[i][j] - scale * finest.apply(m.s, i, j);
            sum += e * e;
        }
        return sum;
    });
    return static_cast<float>(std::sqrt(squares) / (static_cast<double>(n) * n));
}

}  // namespace multigrid
