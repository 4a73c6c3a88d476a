#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/constants.h"
#include "sim/particle.h"
#include "sim/world.h"
#include "pressure/multigrid.h"
#include "pressure/solver.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

constexpr int sheet_rows_from = 100;

// Small systems laid out on a world's own grids, sized by the world.
enum class Layout { column, slope, sheet };

// column: a liquid column against the left side with a wall beside it and
// air above. slope: liquid below a tilted surface with a wall block inside
// it and a drop in the air above it. sheet: a layer eight rows thick
// across most of the columns, in air.
void layOut(brisel::World& w, Layout layout) {
    const int n = w.grid.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            char flag = AIR;
            if (layout == Layout::sheet) {
                if (i >= sheet_rows_from && i < sheet_rows_from + 8 && j >= 1 && j < 201) flag = FLUID;
            } else if (layout == Layout::column) {
                if (i == n / 3 && j < n / 2) flag = WALL;
                if (i < n / 3 && j < 3 * n / 4) flag = FLUID;
            } else {
                if (j < n / 3 + i / 4) flag = FLUID;
                if (i >= n / 2 && i < n / 2 + n / 8 && j >= n / 8 && j < n / 4) flag = WALL;
                const int di = i - 3 * n / 4, dj = j - 3 * n / 4;
                if (di * di + dj * dj < n * n / 100) flag = FLUID;
            }
            w.A[i][j] = flag;
            // Liquid values: negative inside, varying in the air so the
            // ghost ratios differ from cell to cell.
            w.L[i][j] = flag == FLUID ? -0.3f - 0.1f * static_cast<float>((i + j) % 3)
                                      : 0.2f + 0.15f * static_cast<float>((2 * i + j) % 5);
            w.p[i][j] = 0.0f;
            w.d[i][j] = flag == FLUID ? 3.0f * std::sin(0.37f * i) * std::cos(0.23f * j) + 0.5f : 0.0f;
        }
}

struct Solved {
    std::vector<float> p;
    float residual;
    int iterations;
};

Solved solveWith(brisel::PressureSolver solver, int n, Layout layout, int subcell) {
    brisel::World w(n);
    w.subcell = subcell;
    w.pressure_solver = solver;
    layOut(w, layout);
    Solved out;
    out.residual = solver::solve(w);
    out.iterations = w.cg_iterations;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out.p.push_back(w.p[i][j]);
    return out;
}

using brisel::test::setThreads;

struct Case {
    const char* name;
    Layout layout;
    int n;
    int subcell;
};

const Case cases[] = {
    {"column 40", Layout::column, 40, 1},
    {"column 40 without sub-cell surface", Layout::column, 40, 0},
    {"slope 40", Layout::slope, 40, 1},
    {"slope 37 (odd sizes on the way down)", Layout::slope, 37, 1},
    {"slope 96 without sub-cell surface", Layout::slope, 96, 0},
};

}  // namespace

TEST(Multigrid, GivesThePressureOfTheIncompleteCholeskySolve) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Solved ic0 = solveWith(brisel::PressureSolver::ic0, c.n, c.layout, c.subcell);
        const Solved mg = solveWith(brisel::PressureSolver::multigrid, c.n, c.layout, c.subcell);
        float largest = 0.0f, apart = 0.0f;
        for (std::size_t k = 0; k < ic0.p.size(); ++k) {
            largest = std::max(largest, std::fabs(ic0.p[k]));
            apart = std::max(apart, std::fabs(ic0.p[k] - mg.p[k]));
            // Zero exactly where the other solve leaves zero (off the liquid).
            EXPECT_EQ(ic0.p[k] == 0.0f, mg.p[k] == 0.0f) << "cell " << k;
        }
        ASSERT_GT(largest, 0.0f);
        EXPECT_LT(apart, 2e-3f * largest);
        EXPECT_LT(mg.residual, 1.1e-3 / c.n);
        EXPECT_GT(mg.iterations, 0);
    }
}

// To the solve's relative bound the cycle takes 6, 8, 9 and 11 iterations
// at grids 32 to 256 where the incomplete factor takes 26 to 212.
TEST(Multigrid, IterationsStayFlatAsTheGridGrows) {
    int first = 0;
    for (int n : {32, 64, 128, 256}) {
        SCOPED_TRACE("grid " + std::to_string(n));
        const Solved mg = solveWith(brisel::PressureSolver::multigrid, n, Layout::slope, 1);
        const Solved ic0 = solveWith(brisel::PressureSolver::ic0, n, Layout::slope, 1);
        if (n == 32) first = mg.iterations;
        EXPECT_LE(mg.iterations, 12);
        EXPECT_LE(mg.iterations, 2 * first);
        // Where the incomplete factor needs many more, the cycle pays.
        if (n >= 128) {
            EXPECT_LT(2 * mg.iterations, ic0.iterations);
        }
    }
}

TEST(Multigrid, SameBitsOnAnyNumberOfThreads) {
    // The sheet's 1,600 cells ask for six bands, more than its four pairs
    // of rows: bands in the middle of the level hold no row at all, and
    // their neighbours must still find the rows they read at their edges.
    std::vector<int> sheet_cells(256, 0);
    for (int i = sheet_rows_from; i < sheet_rows_from + 8; ++i) sheet_cells[i] = 200;
    std::vector<int> starts;
    multigrid::rowBands(sheet_cells, 6, starts);
    bool empty_inside = false;
    for (int b = 1; b + 1 < 6; ++b) empty_inside = empty_inside || (starts[b] == starts[b + 1] && starts[b] < 256);
    ASSERT_TRUE(empty_inside);

    struct Team {
        const char* name;
        Layout layout;
        int threads;
    };
    const Team teams[] = {
        {"column, four threads", Layout::column, 4},
        {"thin sheet, eight threads", Layout::sheet, 8},
    };
    for (const Team& t : teams) {
        SCOPED_TRACE(t.name);
        setThreads(1);
        const Solved one = solveWith(brisel::PressureSolver::multigrid, 256, t.layout, 1);
        setThreads(t.threads);
        const Solved team = solveWith(brisel::PressureSolver::multigrid, 256, t.layout, 1);
        setThreads(1);
        ASSERT_GT(one.iterations, 0);
        EXPECT_EQ(one.iterations, team.iterations);
        EXPECT_TRUE(one.p == team.p);
    }
}

TEST(Multigrid, AWorldSolvedBeforeSolvesAsANewOne) {
    // The solve keeps its levels between calls and clears only where the
    // last system was: liquid that moves away, or a grid of another size,
    // must leave nothing behind. The vectors that only a team writes are
    // made by the first solve on one (the finest level of grid 96 takes a
    // team, at grid 256 the next level too) and kept, unused, by a solve on
    // one thread after it; each solve gives a new world's one-thread bits.
    struct Step {
        const char* name;
        int n;
        Layout layout;
        int threads;
    };
    const Step steps[] = {
        {"slope 96 (the first solve), one thread", 96, Layout::slope, 1},
        {"column 96 after the slope, the first on four threads", 96, Layout::column, 4},
        {"slope 96 after the column, one thread", 96, Layout::slope, 1},
        {"column 96 on four threads after one", 96, Layout::column, 4},
        {"slope 96 after the column, four threads", 96, Layout::slope, 4},
        {"column 80 after grid 96", 80, Layout::column, 4},
        {"slope 96 after grid 80", 96, Layout::slope, 4},
        {"slope 256, four threads", 256, Layout::slope, 4},
        {"column 256 after the slope, one thread", 256, Layout::column, 1},
        {"slope 256 on four threads after one", 256, Layout::slope, 4},
    };
    const int threads = brisel::test::maxThreads();
    brisel::World reused(96);
    reused.pressure_solver = brisel::PressureSolver::multigrid;
    reused.subcell = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (reused.grid.n != step.n) {
            reused.resize(step.n);
            reused.pressure_solver = brisel::PressureSolver::multigrid;
        }
        layOut(reused, step.layout);
        setThreads(step.threads);
        const float residual = solver::solve(reused);
        setThreads(1);
        const Solved fresh = solveWith(brisel::PressureSolver::multigrid, step.n, step.layout, 1);
        setThreads(threads);
        EXPECT_EQ(reused.cg_iterations, fresh.iterations);
        EXPECT_EQ(residual, fresh.residual);
        int differ = 0;
        for (int i = 0; i < step.n; ++i)
            for (int j = 0; j < step.n; ++j) differ += reused.p[i][j] != fresh.p[static_cast<std::size_t>(i) * step.n + j];
        EXPECT_EQ(differ, 0);
    }
}

TEST(Multigrid, BandsGiveEveryRowOfTwoLevelsToOneThread) {
    // The threads' bands of a level's rows, and the next coarser level's
    // rows they take from them: every row once, with the liquid gathered
    // anywhere and on odd sizes, where a band running out at the last row
    // must not take that row's coarse row a second time.
    struct Rows {
        const char* name;
        int n;
        int (*cells)(int i, int n);
    };
    const Rows rows[] = {
        {"even spread, 128 rows", 128, [](int, int) { return 14; }},
        {"all in the last row, 129 rows", 129, [](int i, int n) { return i == n - 1 ? 1800 : 0; }},
        {"all in the first row, 37 rows", 37, [](int i, int) { return i == 0 ? 1200 : 0; }},
        {"a dam in the left third, 101 rows", 101, [](int i, int n) { return i < n / 3 ? 60 : 2; }},
        {"every other row, 65 rows", 65, [](int i, int) { return i % 2 == 0 ? 40 : 0; }},
        {"no cells, 33 rows", 33, [](int, int) { return 0; }},
    };
    for (const Rows& r : rows)
        for (int bands : {1, 2, 3, 7, 8}) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(bands) + " bands");
            std::vector<int> cells(static_cast<std::size_t>(r.n));
            long total = 0, largest_pair = 0;
            for (int i = 0; i < r.n; ++i) {
                cells[i] = r.cells(i, r.n);
                total += cells[i];
            }
            for (int i = 0; i < r.n; i += 2) largest_pair = std::max<long>(largest_pair, cells[i] + (i + 1 < r.n ? cells[i + 1] : 0));
            std::vector<int> starts;
            multigrid::rowBands(cells, bands, starts);
            ASSERT_EQ(starts.size(), static_cast<std::size_t>(bands) + 1);
            EXPECT_EQ(starts.front(), 0);
            EXPECT_EQ(starts.back(), r.n);
            std::vector<int> fine(static_cast<std::size_t>(r.n)), coarse(static_cast<std::size_t>((r.n + 1) / 2));
            for (int b = 0; b < bands; ++b) {
                ASSERT_LE(starts[b], starts[b + 1]);
                EXPECT_TRUE(starts[b] % 2 == 0 || starts[b] == r.n) << "band " << b << " starts at " << starts[b];
                long held = 0;
                for (int i = starts[b]; i < starts[b + 1]; ++i) {
                    ++fine[i];
                    held += cells[i];
                }
                for (int I = multigrid::coarseRow(starts[b]); I < multigrid::coarseRow(starts[b + 1]); ++I) ++coarse[I];
                // About an equal share: at most one pair of rows over it.
                EXPECT_LE(held * bands, total + largest_pair * bands) << "band " << b;
            }
            EXPECT_EQ(std::count(fine.begin(), fine.end(), 1), r.n);
            EXPECT_EQ(std::count(coarse.begin(), coarse.end(), 1), (r.n + 1) / 2);
        }
}

TEST(Multigrid, FineWorldsSolveWithItByDefault) {
    // The scene's grid keeps the solve of the reference results.
    brisel::World w(40);
    EXPECT_EQ(w.pressure_solver, brisel::PressureSolver::ic0);
    w.resize(65);
    EXPECT_EQ(w.pressure_solver, brisel::PressureSolver::multigrid);
    w.resize(64);
    EXPECT_EQ(w.pressure_solver, brisel::PressureSolver::ic0);
    EXPECT_EQ(brisel::World(256).pressure_solver, brisel::PressureSolver::multigrid);
}

TEST(Multigrid, NoLiquidOrNoDivergenceGivesZeroPressure) {
    brisel::World w(32);
    w.pressure_solver = brisel::PressureSolver::multigrid;
    layOut(w, Layout::column);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            w.d[i][j] = 0.0f;
            w.p[i][j] = 7.0f;  // stale values are cleared
        }
    EXPECT_EQ(solver::solve(w), 0.0f);
    EXPECT_EQ(w.cg_iterations, 0);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            w.A[i][j] = AIR;
            EXPECT_EQ(w.p[i][j], 0.0f);
        }
    EXPECT_EQ(solver::solve(w), 0.0f);
}

namespace {

// A pool at rest as the step hands it to the solve: the wall ring, liquid
// four particles to a cell in the bottom 30 % of the tank, air above, and
// the divergence of one step's gravity meeting the floor: the bottom liquid
// row's upper faces fall at gravity_step, its floor faces are held at 0.
void layOutPool(brisel::World& w) {
    const int n = w.grid.n;
    const int top = static_cast<int>(0.3 * n) - 1;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const bool ring = i == 0 || j == 0 || i == n - 1 || j == n - 1;
            w.A[i][j] = ring ? WALL : j <= top ? FLUID : AIR;
            w.L[i][j] = ring ? 1.0f : j <= top ? -2.4f : 1.6f;
            w.p[i][j] = 0.0f;
            w.d[i][j] = !ring && j == 1 ? static_cast<float>(-brisel::gravity_step) / w.grid.dx() : 0.0f;
        }
}

}  // namespace

// The pool's pressure is the mirror image of itself, and the solve takes its
// residual down relative to the load: an error left in it is the same every
// step, so any part of it that is not mirror-symmetric pushes the pool
// sideways step after step until it sloshes. Stopped on the mean squared
// residual alone, the solve left a quarter of a percent of the load at grid
// 40, in a pressure that differed from its mirror image by 0.2 %.
TEST(PressureSolves, APoolAtRestGetsAMirrorSymmetricPressureSolvedRelativeToItsLoad) {
    for (brisel::PressureSolver solve : {brisel::PressureSolver::ic0, brisel::PressureSolver::multigrid})
        for (int n : {40, 80}) {
            SCOPED_TRACE(std::string(solve == brisel::PressureSolver::ic0 ? "ic0" : "multigrid") + ", grid " +
                         std::to_string(n));
            brisel::World w(n);
            w.pressure_solver = solve;
            w.subcell = 1;
            layOutPool(w);
            double load = 0.0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) load += static_cast<double>(w.d[i][j]) * w.d[i][j];
            load = std::sqrt(load);
            // The returned figure is sqrt(sum of squared residuals) / n^2.
            const double residual = solver::solve(w) * static_cast<double>(n) * n;
            float largest = 0.0f, asymmetry = 0.0f;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    largest = std::max(largest, std::fabs(w.p[i][j]));
                    asymmetry = std::max(asymmetry, std::fabs(w.p[i][j] - w.p[n - 1 - i][j]));
                }
            ASSERT_GT(largest, 0.0f);
            // Single precision leaves up to about 5e-5 of the load, the
            // double-precision cycle 1e-5; the pressures match their mirror
            // images to about 1e-6.
            EXPECT_LT(residual, 2e-4 * load) << w.cg_iterations << " iterations";
            EXPECT_LT(asymmetry, 2e-5f * largest);
        }
}
