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

// Cells of the system per thread in the passes of the cycle and of the
// outer iteration, and the fewest cells a level must have to be smoothed on
// more than one thread. A cell costs a few nanoseconds and a thread's
// hand-over a microsecond or two in a step's team, but a level of a few
// thousand cells is spread best over all the threads it can fill with a
// few hundred each, while a level of a few hundred loses more by passing
// its vectors between the threads (the leader reads what the others wrote
// at every change of level) than it gains. On 8 threads, the solve alone
// (median of five alternating runs of 150 steps): at grid 128, 632 us a
// step with these against 757 with 512 cells per thread on every level
// that had them; at grid 256, 1,652 against 1,762. So the finest level of
// grid 128 takes 7 or 8 threads, grid 256 its two finest levels; the coarser
// levels, and all levels of the scene's grid, run on one thread.
constexpr int cells_per_thread = 256;
constexpr int min_parallel_cells = 4 * cells_per_thread;

// A sweep or cycle with nothing to do after each row.
struct NoFinish {
    void operator()(int) const {}
};

struct Level {
    int n = 0;
    // Indexed i * n + j; diag 0 marks a cell outside the system.
    std::vector<double> diag, east, north;
    std::vector<double> x, b, r;
    // Per row i, the cells of the system lie in [lo[i], hi[i]): the liquid
    // is a small part of a fine grid, so the passes skip the rest. Outside
    // these spans every vector stays 0.
    std::vector<int> lo, hi;
    // Cells of the system in each row, and rows per thread for the passes
    // over the spans.
    std::vector<int> row_cells;
    int grain = 1;

    // Sizes the vectors for n x n cells; the pass that builds the level
    // writes every entry of every row.
    void resize(int cells) {
        n = cells;
        const std::size_t size = static_cast<std::size_t>(n) * n;
        for (std::vector<double>* v : {&diag, &east, &north, &x, &b, &r}) v->resize(size);
        for (std::vector<int>* v : {&lo, &hi, &row_cells}) v->resize(static_cast<std::size_t>(n));
    }

    // Row i's vectors other than the matrix back to 0, and its span and
    // cell count from its diagonal.
    void finishRow(int i) {
        const std::size_t row = static_cast<std::size_t>(i) * n;
        std::fill(x.begin() + row, x.begin() + row + n, 0.0);
        std::fill(b.begin() + row, b.begin() + row + n, 0.0);
        std::fill(r.begin() + row, r.begin() + row + n, 0.0);
        int first = n, last = -1, count = 0;
        for (int j = 0; j < n; ++j)
            if (diag[row + j] > 0.0) {
                first = std::min(first, j);
                last = j;
                ++count;
            }
        lo[i] = last >= 0 ? first : 0;
        hi[i] = last >= 0 ? last + 1 : 0;
        row_cells[i] = count;
    }

    // After every row is finished.
    void findGrain() {
        long cells = 0;
        for (int count : row_cells) cells += count;
        const long rows = cells >= min_parallel_cells ? static_cast<long>(n) * cells_per_thread / cells : n;
        grain = static_cast<int>(std::max(1L, std::min(static_cast<long>(n), rows)));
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

    // One Gauss-Seidel sweep over the cells with (i + j) % 2 == colour;
    // after(i) runs on the thread that swept row i, once it has.
    template <class After>
    void sweep(int colour, After&& after) {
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
                after(i);
            },
            grain);
    }
    void sweep(int colour) { sweep(colour, NoFinish{}); }

    // Sets b at cell (i, j) of a span and x as the cycle's first sweep (red,
    // from x = 0) leaves it: a red cell's x is its b over its diagonal, its
    // black neighbours adding 0 each (0.0 times a coupling, which is never
    // negative, added as the sweep adds it); a black cell's stays 0. Needing
    // nothing but the cell itself, that sweep is made by the loop that
    // writes b instead of by a loop of its own.
    void start(int i, int j, double value) {
        const int k = i * n + j;
        b[k] = value;
        x[k] = (i + j) % 2 == 0 && diag[k] > 0.0 ? (value + 0.0) / diag[k] : 0.0;
    }

    // r = b - matrix x over row i's span.
    void residualRow(int i) {
        for (int j = lo[i]; j < hi[i]; ++j) {
            const int k = i * n + j;
            r[k] = diag[k] > 0.0 ? b[k] - apply(x, i, j) : 0.0;
        }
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
            coarse.finishRow(I);
        },
        rowGrain(nc));
    coarse.findGrain();
}

struct MultigridScratch {
    std::vector<Level> levels;
    std::vector<double> x, r, z, s, q, row_sums;
};

// Runs row(i) for every row i, which returns its part of a sum, with
// `grain` rows per thread; then adds the parts in row order: the same sum on
// any number of threads. A pass that also writes a vector returns its row's
// sum from the same loop.
template <class Row>
double sumRows(MultigridScratch& m, int n, int grain, Row&& row) {
    m.row_sums.resize(static_cast<std::size_t>(n));
    brisel::parallel_for(n, [&](int i) { m.row_sums[i] = row(i); }, grain);
    double sum = 0.0;
    for (double part : m.row_sums) sum += part;
    return sum;
}

// x of level l approximates its matrix^-1 b, from x = 0: the caller has
// set b with Level::start, which makes the first sweep. The last sweep (red)
// calls finish(i) for every row i once the row is swept, which leaves the
// row's x final.
template <class Finish>
void cycle(std::vector<Level>& levels, std::size_t l, Finish&& finish) {
    Level& level = levels[l];
    if (l + 1 == levels.size()) {
        level.sweep(1);
        for (int s = 1; s < coarsest_sweeps; ++s) {
            level.sweep(0);
            level.sweep(1);
        }
        for (int s = 0; s < coarsest_sweeps; ++s) {
            level.sweep(1);
            if (s + 1 < coarsest_sweeps)
                level.sweep(0);
            else
                level.sweep(0, finish);
        }
        return;
    }
    level.sweep(1);
    for (int s = 1; s < smoothing_sweeps; ++s) {
        level.sweep(0);
        level.sweep(1);
    }
    Level& coarse = levels[l + 1];
    const int nf = level.n, nc = coarse.n;
    // Per coarse row: the residual of its two fine rows, and their sums over
    // 2 x 2 blocks as the coarse right-hand side.
    brisel::parallel_for(
        nc,
        [&](int I) {
            for (int i = 2 * I; i < std::min(2 * I + 2, nf); ++i) level.residualRow(i);
            for (int J = coarse.lo[I]; J < coarse.hi[I]; ++J) {
                double sum = 0.0;
                for (int i = 2 * I; i < std::min(2 * I + 2, nf); ++i)
                    for (int j = 2 * J; j < std::min(2 * J + 2, nf); ++j) sum += level.r[i * nf + j];
                coarse.start(I, J, coarse.diag[I * nc + J] > 0.0 ? sum : 0.0);
            }
        },
        std::max(1, level.grain / 2));
    cycle(levels, l + 1, NoFinish{});
    brisel::parallel_for(
        nf,
        [&](int i) {
            for (int j = level.lo[i]; j < level.hi[i]; ++j)
                if (level.diag[i * nf + j] > 0.0) level.x[i * nf + j] += coarse_weight * coarse.x[(i / 2) * nc + j / 2];
        },
        level.grain);
    for (int s = 0; s < smoothing_sweeps; ++s) {
        level.sweep(1);
        if (s + 1 < smoothing_sweeps)
            level.sweep(0);
        else
            level.sweep(0, finish);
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
                const int k = i * n + j;
                level.diag[k] = level.east[k] = level.north[k] = 0.0;
                if (A[i][j] != FLUID) continue;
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
            level.finishRow(i);
        },
        rowGrain(n));
    level.findGrain();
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
    for (int l = 1; l < depth; ++l) coarsen(m.levels[l - 1], m.levels[l]);
    Level& finest = m.levels[0];
    const std::size_t size = static_cast<std::size_t>(n) * n;
    // The outer iteration uses the matrix of the incomplete-Cholesky solve,
    // the finest level divided by delta = 1/n^2 as a float.
    const double scale = 1.0 / static_cast<double>(static_cast<float>(1.0 / (n * n)));
    // Whole rows (the set-up) and spans (the iteration).
    const int grain = rowGrain(n);
    const int span_grain = finest.grain;

    // The system is (negative Laplacian) p = -divergence, on liquid cells;
    // every vector of the iteration starts at 0.
    for (std::vector<double>* v : {&m.x, &m.r, &m.z, &m.s, &m.q}) v->resize(size);
    brisel::parallel_for(
        n,
        [&](int i) {
            for (int j = 0; j < n; ++j) {
                const int k = i * n + j;
                d[i][j] = -d[i][j];
                m.x[k] = m.z[k] = m.s[k] = m.q[k] = 0.0;
                m.r[k] = finest.diag[k] > 0.0 ? d[i][j] : 0.0;
                finest.start(i, j, m.r[k]);
            }
        },
        grain);

    // z = (cycle) r, with the cycle's answer rescaled to the outer matrix;
    // returns z . r. The loop that last wrote r has started the cycle with
    // it (Level::start), and the cycle's last sweep finds z row by row.
    auto precondition = [&]() {
        m.row_sums.resize(static_cast<std::size_t>(n));
        cycle(m.levels, 0, [&](int i) {
            double sum = 0.0;
            for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) {
                m.z[k] = finest.x[k] / scale;
                sum += m.z[k] * m.r[k];
            }
            m.row_sums[i] = sum;
        });
        double sum = 0.0;
        for (double part : m.row_sums) sum += part;
        return sum;
    };

    double rho = precondition();
    brisel::parallel_for(
        n,
        [&](int i) {
            for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) m.s[k] = m.z[k];
        },
        span_grain);
    const int most = std::max(100, n);
    int iterations = 0;
    const double cells = static_cast<double>(n) * n;
    const double initial = sumRows(m, n, span_grain, [&](int i) {
        double sum = 0.0;
        for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) sum += m.r[k] * m.r[k];
        return sum;
    });
    if (initial / cells >= residual_tolerance) {
        for (int it = 0; it < most; ++it) {
            // Zero rho or sigma: x = 0 (or the current x) already solves
            // the system, and a step would be 0/0.
            if (rho == 0.0) break;
            // q = (outer matrix) s, and sigma = q . s.
            const double sigma = sumRows(m, n, span_grain, [&](int i) {
                double sum = 0.0;
                for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                    const int k = i * n + j;
                    m.q[k] = finest.diag[k] > 0.0 ? scale * finest.apply(m.s, i, j) : 0.0;
                    sum += m.q[k] * m.s[k];
                }
                return sum;
            });
            if (sigma == 0.0) break;
            const double alpha = rho / sigma;
            // The step, and the squared residual after it.
            const double squares = sumRows(m, n, span_grain, [&](int i) {
                double sum = 0.0;
                for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                    const int k = i * n + j;
                    m.x[k] += alpha * m.s[k];
                    m.r[k] -= alpha * m.q[k];
                    sum += m.r[k] * m.r[k];
                    finest.start(i, j, m.r[k]);  // unused once the residual is small enough
                }
                return sum;
            });
            ++iterations;
            if (squares / cells < residual_tolerance) break;
            const double rho_new = precondition();
            const double beta = rho_new / rho;
            brisel::parallel_for(
                n,
                [&](int i) {
                    for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) m.s[k] = m.z[k] + beta * m.s[k];
                },
                span_grain);
            rho = rho_new;
        }
    }
    w.cg_iterations = iterations;

    // The pressure as floats, and the residual of that pressure: whole
    // rows, but on the threads of the iteration, which are awake (on a fine
    // grid the others have been idle long enough to sleep).
    brisel::parallel_for(
        n,
        [&](int i) {
            for (int j = 0; j < n; ++j) {
                const int k = i * n + j;
                p[i][j] = finest.diag[k] > 0.0 ? static_cast<float>(m.x[k]) : 0.0f;
                m.s[k] = p[i][j];
            }
        },
        span_grain);
    const double squares = sumRows(m, n, span_grain, [&](int i) {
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
