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
// result does not depend on the number of threads. On a team of threads a
// loop hands over in a microsecond or two, about what a band's share of a
// pass at grid 128 costs, so passes that follow each other run in one loop
// where they can: a band of rows computes for itself the one or two rows of
// its neighbours that it reads (the same sums as theirs), and a pass whose
// results a neighbour must not yet see writes a vector of its own (the
// cycle's sweeps) or keeps a copy of its rows' last values for the
// neighbours (the outer iteration's r and s).
#include "pressure/multigrid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "parallel/parallel.h"
#include "pressure/sealed.h"
#include "sim/particle.h"
#include "sim/world.h"

namespace {

// The convergence bounds of the incomplete-Cholesky solve: the mean squared
// residual over all n^2 cells, and the residual relative to the right-hand
// side (with the mean bound alone a pool at rest drifts sideways); a solve
// stops once both hold.
constexpr double residual_tolerance = 1e-6;
constexpr double relative_tolerance = 1e-5;
// Sweeps of each colour before and after the coarse correction, and on the
// coarsest level.
constexpr int smoothing_sweeps = 2;
// The way down's loops fuse its last red and black sweeps (see cycle).
static_assert(smoothing_sweeps >= 2, "the way down sweeps each colour twice or more");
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

// The sweep of a row is called from several loops; inlined into each (as
// it was when it was written out in the one loop that swept).
#if defined(__GNUC__)
#define MULTIGRID_INLINE __attribute__((always_inline)) inline
#else
#define MULTIGRID_INLINE inline
#endif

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
// grid 128 takes 5 to 8 threads, grid 256 its two finest levels; the coarser
// levels, and all levels of the scene's grid, run on one thread.
constexpr int cells_per_thread = 256;
constexpr int min_parallel_cells = 4 * cells_per_thread;

// A sweep or cycle with nothing to do after each row.
struct NoFinish {
    void operator()(int, const double*) const {}
};

struct Level {
    int n = 0;
    // Indexed i * n + j; diag 0 marks a cell outside the system. The
    // couplings are whole numbers (1 or 0 on the finest level, on a coarser
    // one the number of the finest couplings crossing between two blocks,
    // at most n), which a float holds exactly: as floats they are the same
    // values in the sums, in half the memory.
    std::vector<double> diag;
    std::vector<float> east, north;
    std::vector<double> x;
    // The right-hand side: own_b, but on the finest level the outer
    // iteration's residual r (see useAsRhs), which is what every start()
    // of that level sets it to.
    std::vector<double> own_b;
    double* b = nullptr;
    // x as a fused pair of sweeps writes it (see sweepRedThenBlack); the
    // two swap after each such pair. Both are 0 outside the system. Only a
    // level whose passes run on a team has one (made when its bands first
    // number two or more, see findBands): on one thread every sweep writes
    // x in place, and most of the coarser levels never fill a team.
    std::vector<double> x_next;
    // Per row i, the cells of the system lie in [lo[i], hi[i]): the liquid
    // is a small part of a fine grid, so the passes skip the rest. Outside
    // these spans x and b stay 0. The matrix is 0 outside
    // [used_lo[i], used_hi[i]), which holds the span: a coarse block left out
    // of the system may still couple to its neighbours, which the next
    // coarser level counts. Rebuilding a level clears only those ranges,
    // not the whole grid (at grid 256 that was most of the set-up's time).
    std::vector<int> lo, hi, used_lo, used_hi;
    // Cells of the system in each row, and the bands of rows that the
    // passes over the spans give their threads: band b is rows
    // band_start[b] … band_start[b + 1] - 1, the bands holding about equal
    // numbers of cells (the liquid gathers in some rows far more than in
    // others: with equal numbers of rows the fullest thread had two to
    // three times the average), each starting at an even row so that a
    // band of the next coarser level's rows is half of it.
    std::vector<int> row_cells;
    // The rows that hold cells of the system are rows_lo … rows_hi - 1
    // (none when rows_lo >= rows_hi).
    int rows_lo = 0, rows_hi = 0;
    std::vector<int> band_start{0, 0};
    // Rows of scratch for each band's thread: a fused pass keeps there the
    // rows it computes for itself (see sweptRow).
    static constexpr int rows_per_band = 4;
    std::vector<double> band_rows;
    // Two rows for each band's thread: the residual of the two rows of the
    // level that make one row of the next coarser level, restricted as soon
    // as it is found (see cycle), where a residual of the level's size took
    // 0.7 MB at grid 256.
    std::vector<double> residual_rows;

    // Sizes the vectors for n x n cells, all 0 when the size changes (x_next
    // given back, until findBands wants it again); the pass that builds the
    // level clears each row's ranges, then writes it.
    void resize(int cells) {
        if (cells == n) return;
        n = cells;
        const std::size_t size = static_cast<std::size_t>(n) * n;
        for (std::vector<double>* v : {&diag, &x, &own_b}) v->assign(size, 0.0);
        b = own_b.data();
        for (std::vector<float>* v : {&east, &north}) v->assign(size, 0.0f);
        std::vector<double>().swap(x_next);
        for (std::vector<int>* v : {&lo, &hi, &used_lo, &used_hi, &row_cells}) v->assign(static_cast<std::size_t>(n), 0);
    }

    // Row i's matrix back to 0 over its used range and its other vectors
    // over its span: then the whole row is 0.
    void clearRow(int i) {
        const std::size_t row = static_cast<std::size_t>(i) * n;
        std::fill(diag.begin() + row + used_lo[i], diag.begin() + row + used_hi[i], 0.0);
        for (std::vector<float>* v : {&east, &north})
            std::fill(v->begin() + row + used_lo[i], v->begin() + row + used_hi[i], 0.0f);
        std::fill(b + row + lo[i], b + row + hi[i], 0.0);
        for (std::vector<double>* v : {&x, &x_next})
            if (!v->empty()) std::fill(v->begin() + row + lo[i], v->begin() + row + hi[i], 0.0);
    }

    // Row i's ranges and cell count, its matrix written (0 outside
    // [from, to)) after clearRow(i).
    void finishRow(int i, int from, int to) {
        const std::size_t row = static_cast<std::size_t>(i) * n;
        int first = n, last = -1, count = 0;
        for (int j = from; j < to; ++j)
            if (diag[row + j] > 0.0) {
                first = std::min(first, j);
                last = j;
                ++count;
            }
        lo[i] = last >= 0 ? first : 0;
        hi[i] = last >= 0 ? last + 1 : 0;
        used_lo[i] = from < to ? from : 0;
        used_hi[i] = from < to ? to : 0;
        row_cells[i] = count;
    }

    // After every row is finished; as many bands as threads of the team
    // with cells_per_thread cells each, or one.
    void findBands() {
        long cells = 0;
        rows_lo = n;
        rows_hi = 0;
        for (int i = 0; i < n; ++i)
            if (row_cells[i] > 0) {
                cells += row_cells[i];
                rows_lo = std::min(rows_lo, i);
                rows_hi = i + 1;
            }
        const int wanted = cells >= min_parallel_cells ? static_cast<int>(cells / cells_per_thread) : 1;
        multigrid::rowBands(row_cells, brisel::parallel_threads(wanted, 1), band_start);
        band_rows.resize(static_cast<std::size_t>(bands()) * rows_per_band * n);
        residual_rows.resize(static_cast<std::size_t>(bands()) * 2 * n);
        // All 0, as clearRow keeps it from then on outside the system.
        if (bands() > 1 && x_next.empty()) x_next.assign(static_cast<std::size_t>(n) * n, 0.0);
    }
    int bands() const { return static_cast<int>(band_start.size()) - 1; }

    // band(b, first, end) for every band b of rows first … end - 1, a band
    // per thread.
    template <class Band>
    void forBands(Band&& band) const {
        brisel::parallel_for(
            bands(), [&](int b) { band(b, band_start[b], band_start[b + 1]); }, 1);
    }
    // row(i) for every row i, a band of rows per thread.
    template <class Row>
    void forRows(Row&& row) const {
        forBands([&](int, int first, int end) {
            for (int i = first; i < end; ++i) row(i);
        });
    }
    // row(i) for every row i of a level being rebuilt at the same size:
    // on the bands of its last build where it had several, whose rows held
    // equal numbers of cells, as the rows to clear and to build will about
    // do (the liquid fills a few rows; equal runs of rows gave the first
    // thread most of the work). Else on equal runs of whole rows.
    template <class Row>
    void forRowsToBuild(Row&& row) const {
        if (bands() > 1 && band_start.back() == n)
            forRows(row);
        else
            brisel::parallel_for(n, row, rowGrain(n));
    }

    // Row i of v (indexed by j), or null for a row past the box's edge.
    const double* rowOf(const std::vector<double>& v, int i) const {
        return i >= 0 && i < n ? v.data() + static_cast<std::size_t>(i) * n : nullptr;
    }
    double* rowOf(std::vector<double>& v, int i) {
        return i >= 0 && i < n ? v.data() + static_cast<std::size_t>(i) * n : nullptr;
    }
    // A row of n values that only band b's thread uses (slot 0 … 3).
    double* bandRow(int b, int slot) {
        return band_rows.data() + (static_cast<std::size_t>(b) * rows_per_band + slot) * n;
    }
    // Band b's two residual rows (2 n values).
    double* residualRows(int b) { return residual_rows.data() + static_cast<std::size_t>(b) * 2 * n; }

    // Row i of v as a band's pass (rows first … end - 1) reads it: its own
    // rows from v, the neighbours' rows next to it (first - 1 and end) from
    // the rows it computed for itself, before and after.
    const double* inBand(const std::vector<double>& v, int i, int first, int end, const double* before,
                         const double* after) const {
        return i < first ? before : i >= end ? after : rowOf(v, i);
    }

    // The neighbouring bands' rows first - 1 and end of a vector that a
    // loop writes, over the cells that band b's first and last rows read
    // there, into b's rows of scratch: value(k) is what the neighbour's pass
    // writes at cell k in the same loop. Null past the box's edge.
    template <class Value>
    MULTIGRID_INLINE void halos(int band, int first, int end, Value&& value, const double*& before,
                                const double*& after) {
        before = after = nullptr;
        if (first >= end) return;
        if (first > 0) {
            double* row = bandRow(band, 0);
            for (int j = lo[first]; j < hi[first]; ++j) row[j] = value((first - 1) * n + j);
            before = row;
        }
        if (end < n) {
            double* row = bandRow(band, 1);
            for (int j = lo[end - 1]; j < hi[end - 1]; ++j) row[j] = value(end * n + j);
            after = row;
        }
    }

    // One loop of two passes: write(i) makes row i of v, and
    // row(i, below, own, above) reads v's rows i - 1, i and i + 1 once the
    // band has written them, one row behind. The rows of its neighbours next
    // to a band, which they write in the same loop, the band makes for
    // itself from value(k), what write puts at cell k (halos).
    template <class Value, class Write, class Row>
    MULTIGRID_INLINE void forBandsWrittenAhead(const std::vector<double>& v, Value&& value, Write&& write, Row&& row) {
        forBands([&](int band, int first, int end) {
            const double *before, *after;
            halos(band, first, end, value, before, after);
            if (first < end) write(first);
            for (int i = first; i < end; ++i) {
                if (i + 1 < end) write(i + 1);
                row(i, inBand(v, i - 1, first, end, before, after), rowOf(v, i),
                    inBand(v, i + 1, first, end, before, after));
            }
        });
    }

    // The Gauss-Seidel values of row i's cells of one colour: x of rows
    // i - 1 and i + 1 read from below and above (null past the box's edge),
    // the row's own cells of the other colour from own, the new values
    // written to out (out may be own: the sweep reads only the other
    // colour). The rows are passed apart so that a fused loop can hand
    // in a neighbouring band's row as that band leaves it.
    MULTIGRID_INLINE void sweepRow(int colour, int i, const double* below, const double* own, const double* above,
                                   double* out) const {
        // (i + lo[i] + colour) is never negative: & 1 is its % 2.
        int start = lo[i] + ((i + lo[i] + colour) & 1);
        int end = hi[i];
        const std::size_t row = static_cast<std::size_t>(i) * n;
        const double *d = diag.data() + row, *rhs = b + row;
        const float *e = east.data() + row, *no = north.data() + row;
        if (below != nullptr && above != nullptr) {
            // Away from the box's edges every neighbour is there: the same
            // sums as sweptCell's without the tests. The liquid's rows lie
            // there on the finest level (the walls line the edges), but on a
            // coarse one a block of the wall and the liquid next to it sits
            // on the edge: its first and last cells take the tested form.
            if (start == 0) {
                if (d[0] > 0.0) out[0] = sweptCell(i, 0, below, own, above);
                start = 2;
            }
            const bool last = end == n && start <= n - 1 && (n - 1 - start) % 2 == 0;
            if (end == n) --end;
            const float* es = e - n;
            for (int j = start; j < end; j += 2) {
                if (d[j] <= 0.0) continue;
                double sum = rhs[j];
                sum += e[j] * above[j];
                sum += es[j] * below[j];
                sum += no[j] * own[j + 1];
                sum += no[j - 1] * own[j - 1];
                out[j] = sum / d[j];
            }
            if (last && d[n - 1] > 0.0) out[n - 1] = sweptCell(i, n - 1, below, own, above);
            return;
        }
        for (int j = start; j < end; j += 2)
            if (d[j] > 0.0) out[j] = sweptCell(i, j, below, own, above);
    }

    // The Gauss-Seidel value of cell (i, j) of the system, its neighbours
    // tested against the box's edges (below and above null past it). The
    // sweeps' edge rows and the rows a fused loop computes for a
    // neighbouring band (sweptRow) both take it, so the two cannot drift
    // apart: a band's copy of its neighbour's row must be that row's bits.
    MULTIGRID_INLINE double sweptCell(int i, int j, const double* below, const double* own,
                                      const double* above) const {
        const std::size_t k = static_cast<std::size_t>(i) * n + j;
        double sum = b[k];
        if (above != nullptr) sum += east[k] * above[j];
        if (below != nullptr) sum += east[k - n] * below[j];
        if (j + 1 < n) sum += north[k] * own[j + 1];
        if (j > 0) sum += north[k - 1] * own[j - 1];
        return sum / diag[k];
    }

    // (matrix v) at cell (i, j), v's rows i - 1, i and i + 1 given apart
    // (below and above null past the box's edge).
    double applyRow(int i, int j, const double* below, const double* own, const double* above) const {
        const int k = i * n + j;
        double sum = diag[k] * own[j];
        if (above != nullptr) sum -= east[k] * above[j];
        if (below != nullptr) sum -= east[k - n] * below[j];
        if (j + 1 < n) sum -= north[k] * own[j + 1];
        if (j > 0) sum -= north[k - 1] * own[j - 1];
        return sum;
    }

    // One Gauss-Seidel sweep over the cells with (i + j) % 2 == colour;
    // after(i, x's row i) runs on the thread that swept row i, once it has.
    template <class After>
    void sweep(int colour, After&& after) {
        if (std::is_same<std::decay_t<After>, NoFinish>::value && bands() == 1) {
            // On one thread, with nothing to do after a row: over the rows
            // that hold cells only (a coarse level's liquid fills a few of
            // its rows, and the coarse levels' passes are many and short).
            for (int i = rows_lo; i < rows_hi; ++i)
                sweepRow(colour, i, rowOf(x, i - 1), rowOf(x, i), rowOf(x, i + 1), rowOf(x, i));
            return;
        }
        forRows([&](int i) {
            sweepRow(colour, i, rowOf(x, i - 1), rowOf(x, i), rowOf(x, i + 1), rowOf(x, i));
            after(i, rowOf(x, i));
        });
    }
    void sweep(int colour) { sweep(colour, NoFinish{}); }

    // A red sweep and the black one after it, in one loop: each band
    // sweeps a row red, then the row before it black. The black sweep of a
    // band's first and last rows reads the red cells of the neighbours'
    // rows, which they sweep in the same loop; the band takes those as the
    // red sweep leaves them (sweptRow, from the black cells before it). So
    // that no band overwrites black cells that a neighbour still reads, the
    // results go to x_next, which then becomes x.
    void sweepRedThenBlack() {
        if (bands() == 1) {
            // On one thread the two sweeps in place are the cheaper (one
            // vector fewer in the caches).
            sweep(0);
            sweep(1);
            return;
        }
        forBands([&](int band, int first, int end) {
            if (first >= end) return;
            const double* before = nullptr;
            const double* after = nullptr;
            if (first > 0) {
                double* row = bandRow(band, 0);
                sweptRow(0, first - 1, lo[first], hi[first], row);
                before = row;
            }
            if (end < n) {
                double* row = bandRow(band, 1);
                sweptRow(0, end, lo[end - 1], hi[end - 1], row);
                after = row;
            }
            auto red = [&](int i) { sweepRow(0, i, rowOf(x, i - 1), rowOf(x, i), rowOf(x, i + 1), rowOf(x_next, i)); };
            red(first);
            for (int i = first; i < end; ++i) {
                if (i + 1 < end) red(i + 1);
                sweepRow(1, i, inBand(x_next, i - 1, first, end, before, after), rowOf(x_next, i),
                         inBand(x_next, i + 1, first, end, before, after), rowOf(x_next, i));
            }
        });
        std::swap(x, x_next);
    }

    // The start of a loop on a team that sweeps red and then black and
    // goes on with passes that read the result: band's rows first … end - 1
    // swept red from x into x_next (x, which the neighbours read, stays as
    // it was), then black there. The black sweep of the band's first and
    // last rows reads the neighbours' two nearest rows, which they sweep in
    // the same loop: the band sweeps those for itself from x (sweptTwice,
    // the same sums) into before and after (null past the box's edge),
    // where the passes after it read them too (inBand). x_next becomes x
    // once the loop is over.
    MULTIGRID_INLINE void sweepBandRedThenBlack(int band, int first, int end, const double*& before,
                                                const double*& after) {
        for (int i = first; i < end; ++i)
            sweepRow(0, i, rowOf(x, i - 1), rowOf(x, i), rowOf(x, i + 1), rowOf(x_next, i));
        before = first > 0 ? sweptTwice(first - 1, first, first - 2, bandRow(band, 0), bandRow(band, 1)) : nullptr;
        after = end < n ? sweptTwice(end, end - 1, end + 1, bandRow(band, 2), bandRow(band, 3)) : nullptr;
        for (int i = first; i < end; ++i)
            sweepRow(1, i, inBand(x_next, i - 1, first, end, before, after), rowOf(x_next, i),
                     inBand(x_next, i + 1, first, end, before, after), rowOf(x_next, i));
    }

    // On a team: a red sweep, a black one and a red one again in one loop,
    // then finish(i, x's row i) for each row: each band sweeps its rows red
    // and black (sweepBandRedThenBlack), then red again from the same rows
    // of its neighbours. x_next then becomes x.
    template <class Finish>
    void sweepRedBlackRed(Finish&& finish) {
        forBands([&](int band, int first, int end) {
            if (first >= end) return;
            const double *before, *after;
            sweepBandRedThenBlack(band, first, end, before, after);
            for (int i = first; i < end; ++i)
                sweepRow(0, i, inBand(x_next, i - 1, first, end, before, after), rowOf(x_next, i),
                         inBand(x_next, i + 1, first, end, before, after), rowOf(x_next, i));
            for (int i = first; i < end; ++i) finish(i, rowOf(x_next, i));
        });
        std::swap(x, x_next);
    }

    // Row r of x over [from, to) as a sweep of `colour` would leave it,
    // into out: the cells of the other colour as they are, those of the
    // colour with their new values. A fused loop computes so a row of the
    // neighbouring band that this band's next pass reads, the same sums as
    // the neighbour's sweep, which runs in the same loop.
    void sweptRow(int colour, int r, int from, int to, double* out) const {
        const double* below = rowOf(x, r - 1);
        const double* own = rowOf(x, r);
        const double* above = rowOf(x, r + 1);
        const std::size_t row = static_cast<std::size_t>(r) * n;
        for (int j = from; j < to; ++j) {
            const std::size_t k = row + j;
            // The colour's cells are the neighbour's to write: never read.
            if ((r + j) % 2 != colour || diag[k] <= 0.0) {
                out[j] = own[j];
                continue;
            }
            out[j] = sweptCell(r, j, below, own, above);
        }
    }

    // Row `near` of a neighbouring band swept red and then black as its
    // band sweeps it in a loop that sweeps x red into x_next and then black
    // there: into out, over the cells that the black sweep of row near and
    // the passes over this band's row `own` (next to it, already swept red
    // into x_next) read. `far` (the row beyond near, or -1 past the box's
    // edge) is swept red into far_out on the way.
    const double* sweptTwice(int near, int own, int far, double* out, double* far_out) const {
        int from = n, to = 0;
        for (int o : {near, own})
            if (lo[o] < hi[o]) {
                from = std::min(from, lo[o] - 1);
                to = std::max(to, hi[o] + 1);
            }
        from = std::max(from, 0);
        to = std::min(to, n);
        const double* beyond = nullptr;
        if (far >= 0 && far < n) {
            sweptRow(0, far, from, to, far_out);
            beyond = far_out;
        }
        sweptRow(0, near, from, to, out);
        const double* mine = rowOf(x_next, own);
        if (near < own)
            sweepRow(1, near, beyond, out, mine, out);
        else
            sweepRow(1, near, mine, out, beyond, out);
        return out;
    }

    // b from now on in r, a vector of the level's size that is 0 wherever
    // b is 0 (outside the spans) and that the caller sets to every value it
    // starts the level with: the finest level's right-hand side is always
    // the residual r of the outer iteration, so it needs no vector of its
    // own (0.5 MB at grid 256). Given back by the next resize.
    void useAsRhs(std::vector<double>& r) {
        std::vector<double>().swap(own_b);
        b = r.data();
    }

    // Sets b at cell (i, j) of a span and x as the cycle's first sweep (red,
    // from x = 0) leaves it: a red cell's x is its b over its diagonal, its
    // black neighbours adding 0 each (0.0 times a coupling, which is never
    // negative, added as the sweep adds it); a black cell's stays 0. Needing
    // nothing but the cell itself, that sweep is made by the loop that
    // writes b instead of by a loop of its own.
    void start(int i, int j, double value) {
        b[i * n + j] = value;
        x[i * n + j] = startedValue(i, j, value);
    }
    // The x that start(i, j, value) leaves: a fused loop finds so the red
    // cells of a neighbouring band's rows, which that band starts in the
    // same loop.
    double startedValue(int i, int j, double value) const {
        const int k = i * n + j;
        return (i + j) % 2 == 0 && diag[k] > 0.0 ? (value + 0.0) / diag[k] : 0.0;
    }

    // out[j] = (b - matrix x)[i, j] over row i's span, x's rows given apart.
    void residualRow(int i, const double* below, const double* own, const double* above, double* out) const {
        for (int j = lo[i]; j < hi[i]; ++j) {
            const int k = i * n + j;
            out[j] = diag[k] > 0.0 ? b[k] - applyRow(i, j, below, own, above) : 0.0;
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
            coarse.clearRow(I);
            // The blocks of fine cells with a matrix.
            int from = nc, to = 0;
            for (int i = 2 * I; i < std::min(2 * I + 2, nf); ++i)
                if (fine.used_lo[i] < fine.used_hi[i]) {
                    from = std::min(from, fine.used_lo[i] / 2);
                    to = std::max(to, (fine.used_hi[i] + 1) / 2);
                }
            for (int J = from; J < to; ++J) {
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
                coarse.east[k] = static_cast<float>(I + 1 < nc ? east : 0.0);
                coarse.north[k] = static_cast<float>(J + 1 < nc ? north : 0.0);
            }
            coarse.finishRow(I, from, to);
        },
        rowGrain(nc));
    coarse.findBands();
}

struct MultigridScratch {
    std::vector<Level> levels;
    // The iteration's vectors, 0 outside the spans of the finest level.
    std::vector<double> x, r, z, s, q, row_sums;
    // The outer iteration's loops write r and s in place. On a team a
    // band's first and last rows read the neighbours' nearest rows of the
    // new s (or the red cells the new r starts there), which the band finds
    // for itself from the last values (see solvePart); a neighbour may
    // already have overwritten those, so each band copies its own first
    // and last rows' last values, over the cells the neighbours read, in
    // the loop before, which does not write that vector: r's in the loop
    // that makes s, s's in the loop that makes r. Row edge_slot[i] of an
    // edges vector (n values each) holds row i's copy, for a band's first
    // and last rows (-1 for the others); ends_at[i] is the end of the band
    // whose first row is i (-1 for the others).
    std::vector<double> r_edges, s_edges;
    std::vector<int> edge_slot, ends_at;
};

// The levels and vectors of the sealed regions' solve, kept apart from
// those of the liquid that touches air so that neither rebuilds the other's.
struct SealedMultigridScratch {
    MultigridScratch m;
    pressure::SealedRegions sealed;
    std::vector<double> sums;
};

// Runs row(i) for every row i of the level, which returns its part of a
// sum, on the level's bands; then adds the parts in row order: the same sum
// on any number of threads. A pass that also writes a vector returns its
// row's sum from the same loop.
double addedInRowOrder(const std::vector<double>& row_sums) {
    double sum = 0.0;
    for (double part : row_sums) sum += part;
    return sum;
}

template <class Row>
double sumRows(MultigridScratch& m, const Level& level, Row&& row) {
    m.row_sums.resize(static_cast<std::size_t>(level.n));
    level.forRows([&](int i) { m.row_sums[i] = row(i); });
    return addedInRowOrder(m.row_sums);
}

// x of level l approximates its matrix^-1 b, from x = 0: the caller has
// set b with Level::start, which makes the first sweep, and with
// `black_swept` the black sweep after it too (not on the coarsest level).
// The last sweep (red) calls finish(i, x's row i) for every row i once the
// row is swept, which leaves the row's x final (on a team the row may be
// read before the loop's vectors swap, so it is handed over).
template <class Finish>
void cycle(std::vector<Level>& levels, std::size_t l, Finish&& finish, bool black_swept = false) {
    Level& level = levels[l];
    if (l + 1 == levels.size()) {
        if (!black_swept) level.sweep(1);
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
    // On a team, the last red sweep of the way down joins the loop below.
    const bool team = level.bands() > 1;
    for (int s = 1; s < smoothing_sweeps; ++s) {
        if (s > 1 || !black_swept) level.sweep(1);
        if (s + 1 < smoothing_sweeps || !team) level.sweep(0);
    }
    Level& coarse = levels[l + 1];
    const int nf = level.n, nc = coarse.n;
    // The residual of coarse row I's fine rows i (2I and 2I + 1) into
    // rows (fine row 2I first), over the cells the restriction reads: 0
    // outside their spans; xRows(i, below, own, above) gives x's rows i - 1,
    // i and i + 1 as the caller's loop holds them.
    auto residualOf = [&](int I, double* rows, auto&& xRows) {
        const int from = 2 * coarse.lo[I], to = std::min(nf, 2 * coarse.hi[I]);
        for (int i = 2 * I; i < std::min(2 * I + 2, nf); ++i) {
            double* out = rows + static_cast<std::size_t>(i - 2 * I) * nf;
            if (from < to) std::fill(out + from, out + to, 0.0);
            const double *below, *own, *above;
            xRows(i, below, own, above);
            level.residualRow(i, below, own, above, out);
        }
    };
    // The restriction of coarse row I's fine rows' residual (in rows): their
    // sums over 2 x 2 blocks as the coarse right-hand side.
    auto restrictRow = [&](int I, const double* rows) {
        for (int J = coarse.lo[I]; J < coarse.hi[I]; ++J) {
            double sum = 0.0;
            for (int i = 2 * I; i < std::min(2 * I + 2, nf); ++i)
                for (int j = 2 * J; j < std::min(2 * J + 2, nf); ++j) sum += rows[(i - 2 * I) * nf + j];
            coarse.start(I, J, coarse.diag[I * nc + J] > 0.0 ? sum : 0.0);
        }
    };
    if (team) {
        // The last red sweep, the black sweep, the residual and the
        // restriction in one loop: each band sweeps its rows red and black
        // (sweepBandRedThenBlack), then finds their residual, which reads
        // the same rows of its neighbours as the black sweep.
        level.forBands([&](int band, int first, int end) {
            if (first >= end) return;
            const double *before, *after;
            level.sweepBandRedThenBlack(band, first, end, before, after);
            double* rows = level.residualRows(band);
            for (int I = multigrid::coarseRow(first); I < multigrid::coarseRow(end); ++I) {
                residualOf(I, rows, [&](int i, const double*& below, const double*& own, const double*& above) {
                    below = level.inBand(level.x_next, i - 1, first, end, before, after);
                    own = level.rowOf(level.x_next, i);
                    above = level.inBand(level.x_next, i + 1, first, end, before, after);
                });
                restrictRow(I, rows);
            }
        });
        std::swap(level.x, level.x_next);
    } else {
        // On one thread: the last black sweep, then per coarse row the
        // residual of its two fine rows and its restriction.
        level.sweep(1);
        double* rows = level.residualRows(0);
        for (int I = 0; I < nc; ++I) {
            residualOf(I, rows, [&](int i, const double*& below, const double*& own, const double*& above) {
                below = level.rowOf(level.x, i - 1);
                own = level.rowOf(level.x, i);
                above = level.rowOf(level.x, i + 1);
            });
            restrictRow(I, rows);
        }
    }
    cycle(levels, l + 1, NoFinish{});
    // The coarse correction and the black sweep after it, in one loop. The
    // sweep reads only red cells, and writes every black one anew, so the
    // black cells' corrections are never read; the next (red) sweep writes
    // every red cell anew, so the red cells' corrections are read only
    // here. Each band takes them as the correction would leave them (the
    // same sum, x + weight * coarse x) into rows of its own, and x's red
    // cells stay as they were until the red sweep: no band waits for
    // another's corrections.
    if (level.bands() == 1) {
        // On one thread (every coarser level's, and the finest on one), the
        // correction in place and a plain sweep are the cheaper; the red
        // cells only, as the sweep writes every black one anew.
        for (int i = level.rows_lo; i < level.rows_hi; ++i)
            for (int j = level.lo[i] + ((i + level.lo[i]) & 1); j < level.hi[i]; j += 2)
                if (level.diag[i * nf + j] > 0.0) level.x[i * nf + j] += coarse_weight * coarse.x[(i / 2) * nc + j / 2];
        level.sweep(1);
    } else {
        level.forBands([&](int band, int first, int end) {
            if (first >= end) return;
            // Row i's red cells corrected into out, over the cells that the
            // sweeps of rows i - 1, i and i + 1 read.
            auto corrected = [&](int i, double* out) -> const double* {
                if (i < 0 || i >= nf) return nullptr;
                int from = nf, to = 0;
                for (int o = std::max(i - 1, 0); o <= std::min(i + 1, nf - 1); ++o)
                    if (level.lo[o] < level.hi[o]) {
                        from = std::min(from, level.lo[o] - (o == i));
                        to = std::max(to, level.hi[o] + (o == i));
                    }
                from = std::max(from, 0);
                to = std::min(to, nf);
                const double* x = level.rowOf(level.x, i);
                const double* d = level.diag.data() + static_cast<std::size_t>(i) * nf;
                const double* c = coarse.x.data() + static_cast<std::size_t>(i / 2) * nc;
                for (int j = from + (i + from) % 2; j < to; j += 2)
                    out[j] = d[j] > 0.0 ? x[j] + coarse_weight * c[j / 2] : x[j];
                return out;
            };
            int slot = 0;
            auto next = [&] { return level.bandRow(band, slot++ % Level::rows_per_band); };
            const double* below = corrected(first - 1, next());
            const double* own = corrected(first, next());
            for (int i = first; i < end; ++i) {
                const double* above = corrected(i + 1, next());
                level.sweepRow(1, i, below, own, above, level.rowOf(level.x, i));
                below = own;
                own = above;
            }
        });
    }
    if (level.bands() > 1) {
        for (int s = 2; s < smoothing_sweeps; ++s) level.sweepRedThenBlack();
        level.sweepRedBlackRed(finish);
    } else {
        for (int s = 1; s < smoothing_sweeps; ++s) level.sweepRedThenBlack();
        level.sweep(0, finish);
    }
}

// Which liquid cells a level holds: all, those of regions touching air, or
// those of sealed regions (by the labels of `sealed`). A region is kept or
// left whole, so no coupling leads out of the cells kept.
enum class Part { all, open, sealed };

// The finest level from the flags and liquid values, with the couplings of
// the incomplete-Cholesky solve's matrix, on the liquid cells of `part`;
// the iteration's vectors back to 0 over the last solve's spans.
void buildFinest(MultigridScratch& m, char** A, float** L, int n, int subcell, Part part,
                 const pressure::SealedRegions& sealed) {
    Level& level = m.levels[0];
    const std::size_t size = static_cast<std::size_t>(n) * n;
    if (level.n != n)
        for (std::vector<double>* v : {&m.x, &m.r, &m.z, &m.s, &m.q}) v->assign(size, 0.0);
    level.resize(n);
    level.forRowsToBuild(
        [&](int i) {
            for (std::vector<double>* v : {&m.x, &m.r, &m.z, &m.s, &m.q})
                std::fill(v->begin() + i * n + level.lo[i], v->begin() + i * n + level.hi[i], 0.0);
            level.clearRow(i);
            int from = n, to = 0;
            for (int j = 0; j < n; ++j) {
                if (A[i][j] != FLUID) {
                    // Most of a fine grid is air and wall: on to the row's
                    // next liquid cell in one search (the cells between
                    // are left out anyway).
                    const void* next = std::memchr(A[i] + j, FLUID, static_cast<std::size_t>(n - j));
                    if (next == nullptr) break;
                    j = static_cast<int>(static_cast<const char*>(next) - A[i]);
                }
                const int k = i * n + j;
                if (part != Part::all && (sealed.label[k] >= 0) != (part == Part::sealed)) continue;
                from = std::min(from, j);
                to = j + 1;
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
                if (i + 1 < n && A[i + 1][j] == FLUID) level.east[k] = 1.0f;
                if (j + 1 < n && A[i][j + 1] == FLUID) level.north[k] = 1.0f;
            }
            level.finishRow(i, from, to);
        });
    level.findBands();
}

}  // namespace

namespace multigrid {

void rowBands(const std::vector<int>& row_cells, int bands, std::vector<int>& starts) {
    const int n = static_cast<int>(row_cells.size());
    long cells = 0;
    for (int count : row_cells) cells += count;
    starts.assign(static_cast<std::size_t>(bands) + 1, n);
    starts[0] = 0;
    // Band b starts at the first even row with at least b / bands of the
    // cells before it; bands the rows run out for start (and end) at n.
    long before = 0;
    int b = 1;
    for (int i = 0; i < n && b < bands; i += 2) {
        while (b < bands && before * bands >= cells * b) starts[b++] = i;
        before += row_cells[i] + (i + 1 < n ? row_cells[i + 1] : 0);
    }
}

int levels(int n) {
    int count = 1;
    while (n > 2) {
        n = (n + 1) / 2;
        ++count;
    }
    return count;
}

}  // namespace multigrid

namespace {

// The solve on the liquid cells of `part` (sealed: the sealed regions,
// whose right-hand side, preconditioned residual and pressure are kept
// mean-free on each region). `negate`: d is negated here (the first solve
// of a step only). Writes p on the part's cells, and with `clear` 0 on
// every other cell; adds the squared residual norm to `squares` and
// returns the iterations taken.
int solvePart(MultigridScratch& m, char** A, float** L, float** p, float** d, int n, int subcell, Part part,
              const pressure::SealedRegions& sealed, std::vector<double>& sums, bool negate, bool clear,
              double& squares_out) {
    const int depth = multigrid::levels(n);
    m.levels.resize(static_cast<std::size_t>(depth));
    buildFinest(m, A, L, n, subcell, part, sealed);
    // Every start() of the finest level below is given r's value there.
    m.levels[0].useAsRhs(m.r);
    for (int l = 1; l < depth; ++l) coarsen(m.levels[l - 1], m.levels[l]);
    Level& finest = m.levels[0];
    // The outer iteration uses the matrix of the incomplete-Cholesky solve,
    // the finest level divided by delta = 1/n^2 as a float.
    const double scale = 1.0 / static_cast<double>(static_cast<float>(1.0 / (n * n)));
    // Whole rows (the set-up) and spans (the iteration).
    const int grain = rowGrain(n);

    // The system is (negative Laplacian) p = -divergence, on liquid cells;
    // every vector of the iteration starts at 0 (as the set-up leaves them).
    // With the squared residual row by row (r . r, added in row order).
    m.row_sums.resize(static_cast<std::size_t>(n));
    brisel::parallel_for(
        n,
        [&](int i) {
            if (negate)
                for (int j = 0; j < n; ++j) d[i][j] = -d[i][j];
            double sum = 0.0;
            for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                const int k = i * n + j;
                m.r[k] = finest.diag[k] > 0.0 ? d[i][j] : 0.0;
                sum += m.r[k] * m.r[k];
                finest.start(i, j, m.r[k]);
            }
            m.row_sums[i] = sum;
        },
        grain);
    const bool singular = part == Part::sealed;
    // Over the sealed cells that the level holds (a cell walled in on all
    // four sides has no matrix and stays out, with pressure 0): v mean-free
    // on each region.
    auto removeMeans = [&](std::vector<double>& v) {
        pressure::removeMeans(
            sealed, sums, [&](int k) { return v[sealed.cells[k]]; },
            [&](int k, double value) { v[sealed.cells[k]] = value; });
    };
    if (singular) {
        // The flux through a sealed region's closed sides is zero, so its
        // divergence sums to zero but for rounding; without that the system
        // would have no solution. d keeps the right-hand side solved.
        removeMeans(m.r);
        for (int k : sealed.cells) {
            d[k / n][k % n] = static_cast<float>(m.r[k]);
            finest.start(k / n, k % n, m.r[k]);
        }
    }

    // z = (cycle) r, with the cycle's answer rescaled to the outer matrix;
    // returns z . r. The loop that last wrote r has started the cycle with
    // it (Level::start), and the cycle's last sweep finds z row by row.
    auto precondition = [&](bool black_swept) {
        m.row_sums.resize(static_cast<std::size_t>(n));
        cycle(
            m.levels, 0,
            [&](int i, const double* x) {
            double sum = 0.0;
            for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                const int k = i * n + j;
                m.z[k] = x[j] / scale;
                sum += m.z[k] * m.r[k];
            }
            m.row_sums[i] = sum;
            },
            black_swept);
        if (!singular) return addedInRowOrder(m.row_sums);
        // Kept out of the null space of the singular matrix: the search
        // stays in its range and x gains no constant.
        removeMeans(m.z);
        return sumRows(m, finest, [&](int i) {
            double sum = 0.0;
            for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) sum += m.z[k] * m.r[k];
            return sum;
        });
    };

    // The sealed regions' right-hand side has changed since the first loop.
    const double initial = !singular ? addedInRowOrder(m.row_sums) : sumRows(m, finest, [&](int i) {
        double sum = 0.0;
        for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) sum += m.r[k] * m.r[k];
        return sum;
    });
    double rho = precondition(false);
    const int most = std::max(100, n);
    int iterations = 0;
    const double cells = static_cast<double>(n) * n;
    // Only a zero right-hand side meets the relative bound from the start.
    const double relative_bound = relative_tolerance * relative_tolerance * initial;
    auto converged = [&](double squares) { return squares / cells < residual_tolerance && squares <= relative_bound; };
    m.row_sums.resize(static_cast<std::size_t>(n));
    double beta = 0.0;
    // The band edges' slots, and each band's copy of its edge rows of v
    // (the cells of rows first and end - 1 that the neighbours' halos read:
    // those of the spans of the rows beside them).
    const int bands = finest.bands();
    m.edge_slot.assign(static_cast<std::size_t>(n), -1);
    m.ends_at.assign(static_cast<std::size_t>(n), -1);
    int slots = 0;
    for (int b = 0; b < bands; ++b)
        if (finest.band_start[b] < finest.band_start[b + 1]) {
            m.ends_at[finest.band_start[b]] = finest.band_start[b + 1];
            m.edge_slot[finest.band_start[b]] = slots++;
            if (finest.band_start[b + 1] - 1 > finest.band_start[b]) m.edge_slot[finest.band_start[b + 1] - 1] = slots++;
        }
    for (std::vector<double>* edges : {&m.r_edges, &m.s_edges})
        edges->resize(bands > 1 ? static_cast<std::size_t>(slots) * n : 0);
    auto keepEdges = [&](const std::vector<double>& v, std::vector<double>& edges, int first, int end) {
        if (first >= end) return;
        for (int i : {first, end - 1}) {
            double* row = edges.data() + static_cast<std::size_t>(m.edge_slot[i]) * n;
            for (int o : {i - 1, i + 1})
                if (o >= 0 && o < n)
                    for (int j = finest.lo[o]; j < finest.hi[o]; ++j) row[j] = v[static_cast<std::size_t>(i) * n + j];
        }
    };
    // The last value at cell k of a neighbour's edge row, as its copy holds it.
    auto lastAt = [&](const std::vector<double>& edges, int k) {
        return edges[static_cast<std::size_t>(m.edge_slot[k / n]) * n + k % n];
    };
    if (!converged(initial)) {
        for (int it = 0; it < most; ++it) {
            // Zero rho or sigma: x = 0 (or the current x) already solves
            // the system, and a step would be 0/0.
            if (rho == 0.0) break;
            // The search direction s = z + beta s (z itself at first), then
            // q = (outer matrix) s and sigma = q . s, in one loop: each band
            // writes its rows of s one ahead of q's. Its first and last
            // rows' products read the neighbours' rows of the new s, which
            // are made in the same loop; the band finds them for itself from
            // z and the last s as the neighbours' edge rows keep it (see
            // MultigridScratch): the same values, so the same product. Each
            // cell of the band's own rows reads its last s before it writes
            // the new one.
            const bool first_step = it == 0;
            auto direction = [&](int k, double last) { return first_step ? m.z[k] : m.z[k] + beta * last; };
            finest.forBandsWrittenAhead(
                m.s, [&](int k) { return direction(k, first_step ? 0.0 : lastAt(m.s_edges, k)); },
                [&](int i) {
                    // The last residual of the band's edge rows, for the
                    // neighbours' halos in the loop that makes the next one
                    // (once per band, as it writes its first row).
                    if (bands > 1 && m.ends_at[i] >= 0) keepEdges(m.r, m.r_edges, i, m.ends_at[i]);
                    for (int k = i * n + finest.lo[i]; k < i * n + finest.hi[i]; ++k) m.s[k] = direction(k, m.s[k]);
                },
                [&](int i, const double* below, const double* own, const double* above) {
                    double sum = 0.0;
                    for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                        const int k = i * n + j;
                        m.q[k] = finest.diag[k] > 0.0 ? scale * finest.applyRow(i, j, below, own, above) : 0.0;
                        sum += m.q[k] * m.s[k];
                    }
                    m.row_sums[i] = sum;
                });
            const double sigma = addedInRowOrder(m.row_sums);
            if (sigma == 0.0) break;
            const double alpha = rho / sigma;
            // The step, the squared residual after it, the cycle's right-hand
            // side and first (red) sweep from it (Level::start), and the
            // cycle's black sweep after that, in one loop: each band sweeps
            // a row once it has started the next. The sweep of a band's
            // first and last rows reads the red cells of the neighbours'
            // rows, which they start in the same loop; the band finds those
            // for itself from the last residual as the neighbours' edge rows
            // keep it. Once the residual is small enough the sweep is not
            // used.
            auto started = [&](int k) {
                return finest.startedValue(k / n, k % n, lastAt(m.r_edges, k) - alpha * m.q[k]);
            };
            finest.forBands([&](int band, int first, int end) {
                const double *before, *after;
                finest.halos(band, first, end, started, before, after);
                // The new s of the band's edge rows, for the neighbours'
                // halos in the loop that makes the next one.
                if (bands > 1) keepEdges(m.s, m.s_edges, first, end);
                auto sweep = [&](int i) {
                    finest.sweepRow(1, i, finest.inBand(finest.x, i - 1, first, end, before, after),
                                    finest.rowOf(finest.x, i), finest.inBand(finest.x, i + 1, first, end, before, after),
                                    finest.rowOf(finest.x, i));
                };
                for (int i = first; i < end; ++i) {
                    double sum = 0.0;
                    for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                        const int k = i * n + j;
                        m.x[k] += alpha * m.s[k];
                        m.r[k] -= alpha * m.q[k];
                        sum += m.r[k] * m.r[k];
                        finest.start(i, j, m.r[k]);
                    }
                    m.row_sums[i] = sum;
                    if (i > first) sweep(i - 1);
                }
                if (first < end) sweep(end - 1);
            });
            const double squares = addedInRowOrder(m.row_sums);
            ++iterations;
            if (converged(squares)) break;
            const double rho_new = precondition(true);
            beta = rho_new / rho;
            rho = rho_new;
        }
    }
    // A sealed region's pressure is the one of zero mean.
    if (singular) removeMeans(m.x);

    // The pressure as floats, and the residual of that pressure, in one
    // loop: whole rows, but on the threads of the iteration, which are awake
    // (on a fine grid the others have been idle long enough to sleep). Each
    // band writes its rows one ahead of the residual's; the residual of its
    // first and last rows takes the neighbours' rows as they are written,
    // from x. The rounded pressure goes to s, which is 0 outside the spans
    // already, and outside them the pressure is only cleared.
    auto rounded = [&](int k) { return finest.diag[k] > 0.0 ? static_cast<double>(static_cast<float>(m.x[k])) : 0.0; };
    finest.forBandsWrittenAhead(
        m.s, rounded,
        [&](int i) {
            // Locals, so that the stores to the row are not taken to change them.
            float* pressure = p[i];
            const bool others = clear;
            const int from = finest.lo[i], to = finest.hi[i];
            if (others) {
                std::fill(pressure, pressure + from, 0.0f);
                std::fill(pressure + to, pressure + n, 0.0f);
            }
            for (int j = from; j < to; ++j) {
                const int k = i * n + j;
                if (finest.diag[k] > 0.0)
                    pressure[j] = static_cast<float>(m.x[k]);
                else if (others)
                    pressure[j] = 0.0f;
                m.s[k] = finest.diag[k] > 0.0 ? pressure[j] : 0.0f;
            }
        },
        [&](int i, const double* below, const double* own, const double* above) {
            double sum = 0.0;
            for (int j = finest.lo[i]; j < finest.hi[i]; ++j) {
                if (finest.diag[i * n + j] <= 0.0) continue;
                const double e = d[i][j] - scale * finest.applyRow(i, j, below, own, above);
                sum += e * e;
            }
            m.row_sums[i] = sum;
        });
    const double squares = addedInRowOrder(m.row_sums);
    squares_out += squares;
    return iterations;
}

}  // namespace

namespace multigrid {

float solve(brisel::World& w, char** A, float** L, float** p, float** d, int n) {
    MultigridScratch& m = w.scratch.get<MultigridScratch>();
    SealedMultigridScratch& closed = w.scratch.get<SealedMultigridScratch>();
    double squares = 0.0;
    if (pressure::findSealed(A, n, closed.sealed) == 0) {
        w.cg_iterations = solvePart(m, A, L, p, d, n, w.subcell, Part::all, closed.sealed, closed.sums, true, true,
                                    squares);
    } else {
        // The liquid that touches air is solved as it would be without the
        // sealed regions, which share no coupling with it; the sealed
        // regions are solved on their own, up to their constants.
        w.cg_iterations =
            solvePart(m, A, L, p, d, n, w.subcell, Part::open, closed.sealed, closed.sums, true, true, squares) +
            solvePart(closed.m, A, L, p, d, n, w.subcell, Part::sealed, closed.sealed, closed.sums, false, false,
                      squares);
    }
    return static_cast<float>(std::sqrt(squares) / (static_cast<double>(n) * n));
}

}  // namespace multigrid
